#pragma once
// THROWAWAY STUB until the login window branch is merged.
#include <QMainWindow>
class LoginWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit LoginWindow(QWidget *parent = nullptr);
signals:
    void loginSucceed();
    void registerCanceled();
    void loginWindowClosed();
public slots:
    void registerFromPanel() {}
protected:
    void closeEvent(QCloseEvent *event) override;
};
