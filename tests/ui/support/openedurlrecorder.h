#pragma once

#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>

// Stands in for the desktop: every URL a window asks it to open is recorded instead of
// starting a browser, so a test can tell what would have been opened.
class OpenedUrlRecorder : public QObject
{
    Q_OBJECT
public:
    explicit OpenedUrlRecorder(QObject *parent = nullptr);
    ~OpenedUrlRecorder() override;

    // The web schemes and the ones a window must never open all come here.
    void takeOverUsualSchemes();
    void takeOver(const QString &scheme);

    const QList<QUrl> &urls() const { return m_urls; }
    void clear() { m_urls.clear(); }

public slots:
    void record(const QUrl &url) { m_urls.append(url); }

private:
    QStringList m_schemes;
    QList<QUrl> m_urls;
};
