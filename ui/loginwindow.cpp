// THROWAWAY STUB until the login window branch is merged.
#include "ui/loginwindow.h"
#include <QCloseEvent>
LoginWindow::LoginWindow(QWidget *parent) : QMainWindow(parent) { setObjectName("LoginWindow"); setAttribute(Qt::WA_DeleteOnClose); }
void LoginWindow::closeEvent(QCloseEvent *event) { emit loginWindowClosed(); event->accept(); }
