// A program that refuses the ordinary quit request: ignores SIGTERM, says "ready" on standard
// output once it does, then waits for ever.
#include <signal.h>
#include <unistd.h>

int main() {
    ::signal(SIGTERM, SIG_IGN);
    static const char ready[] = "ready\n";
    if (::write(STDOUT_FILENO, ready, sizeof ready - 1) < 0) return 1;
    for (;;) ::pause();
}
