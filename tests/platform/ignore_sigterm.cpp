// A program that refuses the ordinary quit request: ignores SIGTERM, says "ready" on standard
// output once it does, then waits for ever. With --block it blocks SIGTERM instead, so that a quit
// request sent to it stays pending, where /proc/PID/status shows it.
#include <signal.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--block") == 0) {
        sigset_t quit;
        ::sigemptyset(&quit);
        ::sigaddset(&quit, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &quit, nullptr);
    } else {
        ::signal(SIGTERM, SIG_IGN);
    }
    static const char ready[] = "ready\n";
    if (::write(STDOUT_FILENO, ready, sizeof ready - 1) < 0) return 1;
    for (;;) ::pause();
}
