// The start-up benchmark's peer: a minimal Qt Widgets program built the same way as the installer,
// showing a window of the installer's size with one line of text, until it is told to end.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QMainWindow window;
    QLabel label("Installing Tavrino");
    window.setCentralWidget(&label);
    window.setFixedSize(520, 226);
    window.show();
    return QApplication::exec();
}
