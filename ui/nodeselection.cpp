#include "ui/nodeselection.h"

#include "service/session.h"
#include "service/settings.h"
#include "ui/nodelistmodel.h"

#include <QComboBox>
#include <QListView>
#include <QSignalBlocker>

namespace {

const QString kLastNodeIdKey = QStringLiteral("lastNodeId");

bool remembersLastNode()
{
    return vipLevel() > 1;
}

} // namespace

NodeSelection::NodeSelection(QComboBox *selector)
    : QObject(selector)
    , m_selector(selector)
    , m_model(new NodeListModel(this))
{
    selector->setModel(m_model);
    // The selector takes the width of its card whatever its rows hold, so it need not
    // measure every row's text to learn the width it would like.
    selector->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // Every row is 400×36; without this the list would measure each of them to open.
    if (auto *view = qobject_cast<QListView *>(selector->view()))
        view->setUniformItemSizes(true);
}

const QVector<Node> &NodeSelection::nodes() const
{
    return m_model->nodes();
}

void NodeSelection::restart()
{
    m_nodeIndex = 0;
    m_lastNodeId = remembersLastNode() ? settingInt(kLastNodeIdKey) : 0;
}

void NodeSelection::forget()
{
    m_current = Node();
    m_nodeIndex = 0;
    m_lastNodeId = 0;
    const QSignalBlocker blocker(m_selector);
    m_model->setNodes({});
}

void NodeSelection::show(const QVector<Node> &nodes)
{
    {
        const QSignalBlocker blocker(m_selector);
        m_model->setNodes(nodes);
        m_nodeIndex = 0;
        int row = m_model->rowOf(m_lastNodeId);
        if (row < 0 && m_model->rowCount() > 0)
            row = 0;
        m_selector->setCurrentIndex(row);
        // Positions count every node, listed or not; the first node with the id wins.
        const int position = m_model->positionOf(row >= 0 ? m_model->idAt(row) : 0);
        if (position >= 0)
            m_nodeIndex = position;
    }
    m_current = nodes.value(m_nodeIndex);
}

bool NodeSelection::choose(int row)
{
    if (row < 0)
        return false;
    const qint64 id = m_model->idAt(row);
    const int position = m_model->positionOf(id);
    if (position < 0)
        return false;
    m_nodeIndex = position;
    m_lastNodeId = id;
    m_current = nodes().at(position);
    remember(id);
    return true;
}

bool NodeSelection::chooseId(qint64 id)
{
    const int row = m_model->rowOf(id);
    if (row < 0)
        return false;
    m_selector->setCurrentIndex(row);
    return true;
}

NodeSelection::Check NodeSelection::takeForConnect()
{
    if (m_nodeIndex < 0 || m_nodeIndex >= nodes().size())
        return Check::NoNode;
    m_current = nodes().at(m_nodeIndex);
    if (m_current.record.isEmpty() || !m_current.isUsable())
        return Check::Unusable;
    if (remembersLastNode()) {
        m_lastNodeId = m_current.id;
        remember(m_current.id);
    }
    return Check::Ready;
}

void NodeSelection::remember(qint64 id)
{
    if (remembersLastNode())
        setSettingInt(kLastNodeIdKey, static_cast<int>(id));
}
