#include "ui/recoverypresenter.h"

#include "proxy/systemevents.h"
#include "service/settings.h"
#include "ui/nodeselection.h"

#include <QAction>

RecoveryPresenter::RecoveryPresenter(QAction *option, NodeSelection *selection, QObject *parent)
    : QObject(parent)
    , m_selection(selection)
    , m_systemEvents(new SystemEvents(this))
{
    option->setCheckable(true);
    option->setChecked(!keepsChosenNode());
    // toggled, not triggered: the keyboard, the menu and a program's setChecked all count.
    // A repair already under way reads the choice when it gets to another node.
    connect(option, &QAction::toggled, this, [this](bool mayMove) {
        setSettingInt(keepChosenNodeKey(), mayMove ? 0 : 1);
        if (m_engine)
            m_engine->setKeepChosenNode(!mayMove);
    });
}

QString RecoveryPresenter::keepChosenNodeKey()
{
    return QStringLiteral("keepChosenNode");
}

bool RecoveryPresenter::keepsChosenNode()
{
    return settingInt(keepChosenNodeKey()) != 0;
}

ConnectionPresentation RecoveryPresenter::present(ProxyHelper::State state, const QString &nodeName) const
{
    return presentConnection(state, nodeName, m_note);
}

QString RecoveryPresenter::gaveUpMessage()
{
    return presentConnection(ProxyHelper::Disconnected, QString(), RecoveryNote::GaveUp).status;
}

void RecoveryPresenter::attachEngine(ProxyHelper *engine)
{
    m_engine = engine;
    engine->setKeepChosenNode(keepsChosenNode());
    connect(engine, &ProxyHelper::stateChanged, this, &RecoveryPresenter::engineStateChanged);
    connect(engine, &ProxyHelper::recoveryStarted, this, &RecoveryPresenter::recoveryStarted);
    connect(engine, &ProxyHelper::recovered, this, &RecoveryPresenter::recovered);
    connect(engine, &ProxyHelper::recoveryFailed, this, &RecoveryPresenter::recoveryFailed);
    connect(m_systemEvents, &SystemEvents::networkChanged, engine, &ProxyHelper::checkNow);
    connect(m_systemEvents, &SystemEvents::resumed, engine,
            [engine] { engine->checkNow(QStringLiteral("resumed from sleep")); });
}

void RecoveryPresenter::engineStateChanged(ProxyHelper::State state)
{
    switch (state) {
    case ProxyHelper::Starting:
    case ProxyHelper::Checking:
        // A new connection: what was said about the last one is over. A repair in progress
        // goes on until the engine says how it ended.
        if (m_note != RecoveryNote::Recovering)
            setNote(RecoveryNote::None);
        break;
    case ProxyHelper::Stopping:
    case ProxyHelper::Disconnected:
    case ProxyHelper::Failed:
        // The user ended the connection, or it ended without a repair: only the engine's
        // giving up stays on show.
        if (m_note != RecoveryNote::GaveUp)
            setNote(RecoveryNote::None);
        break;
    case ProxyHelper::Connected:
        break;
    }
}

void RecoveryPresenter::recoveryStarted(const QString &reason)
{
    Q_UNUSED(reason) // the engine's log has it; the user is told only that it is lost
    setNote(RecoveryNote::Recovering);
}

void RecoveryPresenter::recovered(const Node &node, bool switched)
{
    // The selector first, so that the redraw names the node now in use; a second move
    // keeps the note but names another node, so the redraw comes either way.
    if (switched && node.hasId && m_selection)
        m_selection->follow(node.id);
    m_note = switched ? RecoveryNote::Switched : RecoveryNote::None;
    emit changed(m_engine && m_engine->state() == ProxyHelper::Connected);
}

void RecoveryPresenter::recoveryFailed(const QString &reason)
{
    Q_UNUSED(reason)
    setNote(RecoveryNote::GaveUp);
    emit gaveUp(tr("连接中断"), gaveUpMessage());
}

void RecoveryPresenter::userChoseNode()
{
    if (m_note == RecoveryNote::Switched || m_note == RecoveryNote::Recovering)
        setNote(RecoveryNote::None);
}

void RecoveryPresenter::clear()
{
    setNote(RecoveryNote::None);
}

void RecoveryPresenter::setNote(RecoveryNote note)
{
    if (m_note == note)
        return;
    m_note = note;
    emit changed(m_engine && m_engine->state() == ProxyHelper::Connected);
}
