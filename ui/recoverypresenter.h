#pragma once

#include "proxy/node.h"
#include "proxy/proxyhelper.h"
#include "ui/connectionpresentation.h"

#include <QObject>
#include <QPointer>
#include <QString>

class QAction;

// What the panel tells while the engine repairs a connection it lost: the note its
// wording is worked out with, the node the selector should follow after a move to another
// node, and the one message when nothing brought traffic back. It also keeps the user's
// choice of whether the engine may move to another node, in the settings.
//
// The engine reports the repair with its own signals beside its state; the panel hands
// both to this object, state changes first, and redraws on changed().
class RecoveryPresenter : public QObject
{
    Q_OBJECT

public:
    explicit RecoveryPresenter(QObject *parent = nullptr);

    // Settings key that records the user wants to stay on the node they chose; missing
    // (0) means the engine may move to another node, as it does by default.
    static QString keepChosenNodeKey();
    // The user's choice as stored: true when the engine must stay on the chosen node.
    static bool keepsChosenNode();

    // Hears `engine`'s state and repair (its state changes before the panel does, so
    // connect this first) and hands it the user's choice about other nodes.
    void attachEngine(ProxyHelper *engine);

    // Shows the stored choice on `option` (checked: the engine may move) and stores each
    // change of it, which reaches the attached engine at once.
    void bindOption(QAction *option);

    RecoveryNote note() const { return m_note; }
    // The message the panel and the tray show once when the engine gives up. The engine
    // reports no error for that stop, so no failure box comes with it.
    static QString gaveUpMessage();

public slots:
    void engineStateChanged(ProxyHelper::State state);
    void recoveryStarted(const QString &reason);
    void recovered(const Node &node, bool switched);
    void recoveryFailed(const QString &reason);
    // The user picked a node themselves: their choice wins over a repair in progress, and
    // a note about the engine's move no longer holds.
    void userChoseNode();
    // The account signed out: the next one hears nothing of this one's connection.
    void clear();

signals:
    // The note changed; the panel redraws the connection.
    void changed();
    // The engine moved the connection to node `id`: the selector shows it, without the
    // selection starting a connection of its own.
    void followNode(qint64 id);
    // The engine gave up; `message` is for the user, once.
    void gaveUp(const QString &message);

private:
    void setNote(RecoveryNote note);

    QPointer<ProxyHelper> m_engine;
    RecoveryNote m_note = RecoveryNote::None;
};
