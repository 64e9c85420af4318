#pragma once

#include <QDialog>
#include <QJsonObject>
#include <QScopedPointer>
#include <QString>

class BoxQueue;

namespace Ui {
class DialogFeedback;
}

// Sends the signed-in user's free-text message to the service, together with a small
// record of the installation and session (missing program files, the API gateway in
// use, the size of the node list) so that support can see what the user sees.
// Application-modal; deletes itself when closed.
//
// Every press sends a request; answers that arrive while a box is open wait for it, and
// once an accepted answer has closed the dialog the others are not shown.
class DialogFeedback : public QDialog
{
    Q_OBJECT
public:
    explicit DialogFeedback(QWidget *parent = nullptr);
    ~DialogFeedback() override;

    // The record sent as "diagnoses", for the program files in `programDirectory`.
    static QJsonObject diagnosticRecord(const QString &programDirectory);

signals:
    // The service refused the session and could not renew it: the dialog has closed, and
    // the panel signs the user out as for any other refusal.
    void sessionRefused();

public slots:
    void on_submit_button_clicked();
    void on_cancel_button_clicked();
    void submitRespons(QJsonObject returnJson, int returnCode);

private:
    void refuse(const QString &reason);
    void endRefusedSession();

    QScopedPointer<Ui::DialogFeedback> m_ui;
    BoxQueue *m_boxes = nullptr;
};
