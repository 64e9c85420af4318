#pragma once

#include "proxy/node.h"
#include "proxy/proxyhelper.h"
#include "ui/connectionpresentation.h"

#include <QObject>
#include <QPointer>
#include <QString>

class NodeSelection;
class QAction;
class SystemEvents;

// What the panel tells while the engine repairs a connection it lost: the note its
// wording is worked out with, the node selector following a move to another node, and
// the one message when nothing brought traffic back. It also keeps the user's choice of
// whether the engine may move to another node, in the settings, and has the engine check
// a live connection at once when the machine's network changes or the machine wakes up:
// the moments a connection may break without anybody noticing.
//
// The engine reports the repair with its own signals beside its state; this object hears
// both, state changes before the panel does, and the panel redraws on changed().
class RecoveryPresenter : public QObject
{
    Q_OBJECT

public:
    // `option` shows the stored choice (checked: the engine may move) and stores each
    // change of it; `selection` is the panel's node selector.
    RecoveryPresenter(QAction *option, NodeSelection *selection, QObject *parent);

    // Settings key that records the user wants to stay on the node they chose; missing
    // (0) means the engine may move to another node, as it does by default.
    static QString keepChosenNodeKey();
    // The user's choice as stored: true when the engine must stay on the chosen node.
    static bool keepsChosenNode();

    // Hears `engine`'s state and repair (connect this before the panel hears the state),
    // hands it the user's choice about other nodes, and asks it to check on network
    // changes and wake-ups.
    void attachEngine(ProxyHelper *engine);

    RecoveryNote note() const { return m_note; }
    // The connection's look in `state` with the current note; `nodeName` as for
    // presentConnection.
    ConnectionPresentation present(ProxyHelper::State state, const QString &nodeName) const;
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
    // The note changed; the panel redraws the connection, online as the engine's state says.
    void changed(bool online);
    // The engine gave up; `message` (under `title`) is for the user, once.
    void gaveUp(const QString &title, const QString &message);

private:
    void setNote(RecoveryNote note);

    QPointer<ProxyHelper> m_engine;
    QPointer<NodeSelection> m_selection;
    SystemEvents *m_systemEvents = nullptr;
    RecoveryNote m_note = RecoveryNote::None;
};
