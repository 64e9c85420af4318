#pragma once

#include <QDialog>
#include <QScopedPointer>
#include <QString>

namespace Ui {
class DialogDownload;
}

// Tells the user the outcome of an update check and, when a download page is known,
// opens it in the browser. The client never downloads anything itself. Application-modal;
// deletes itself when closed.
class DialogDownload : public QDialog
{
    Q_OBJECT
public:
    explicit DialogDownload(QWidget *parent = nullptr);
    ~DialogDownload() override;

    void setTexts(const QString &title, const QString &message);
    // Keeps the trimmed address only when isWebUrl() accepts it; the download button is
    // shown exactly while an address is kept.
    void setDownloadUrl(const QString &url);
    QString downloadUrl() const { return m_downloadUrl; }

private slots:
    void on_download_button_clicked();
    void on_cancel_button_clicked();

private:
    QScopedPointer<Ui::DialogDownload> m_ui;
    QString m_downloadUrl;
};
