/*
 * Backs the node selector with a flat list model. setNodes() keeps the whole node vector and
 * builds a table of the positions of listed nodes, plus two id lookups; data() reads a node
 * through its row on demand. Ids may repeat, and both id lookups keep the first match.
 */
#include "ui/nodelistmodel.h"

#include "ui/servicetext.h"

#include <QSize>

NodeListModel::NodeListModel(QObject *parent)
    : QAbstractListModel(parent)
    , m_good(QStringLiteral(":/images/status-good.png"))
    , m_bad(QStringLiteral(":/images/status-bad.png"))
{
}

void NodeListModel::setNodes(const QVector<Node> &nodes)
{
    beginResetModel();
    m_nodes = nodes;
    m_rows.clear();
    m_firstRowOfId.clear();
    m_firstPositionOfId.clear();
    // Example: for listed A, unlisted B and listed C the rows are [0, 2]; C is row 1 but position
    // 2.
    for (int position = 0; position < m_nodes.size(); ++position) {
        const Node &node = m_nodes.at(position);
        // Positions are recorded before the listed check, so unlisted nodes still have one.
        if (!m_firstPositionOfId.contains(node.id))
            m_firstPositionOfId.insert(node.id, position);
        if (!node.isListed())
            continue;
        if (!m_firstRowOfId.contains(node.id))
            m_firstRowOfId.insert(node.id, m_rows.size());
        m_rows.append(position);
    }
    endResetModel();
}

int NodeListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_rows.size();
}

QVariant NodeListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Node &node = m_nodes.at(m_rows.at(index.row()));
    // The same rule as the connect check and the core's configuration: a node listed as
    // usable is never refused.
    const bool usable = node.isUsable();
    switch (role) {
    case Qt::DisplayRole:
        return QStringLiteral(" %1 - %2 - %3")
            .arg(isolatedServiceText(node.chineseName), isolatedServiceText(node.englishName.toUpper()),
                 usable ? tr("正常") : tr("无法连接"));
    case Qt::DecorationRole:
        return usable ? m_good : m_bad;
    case Qt::UserRole:
        return node.id;
    case Qt::SizeHintRole:
        return QSize(400, 36);
    default:
        return {};
    }
}

qint64 NodeListModel::idAt(int row) const
{
    // An out-of-range row gives id 0, which positionOf() answers with -1 unless some node has id
    // 0.
    return row >= 0 && row < m_rows.size() ? m_nodes.at(m_rows.at(row)).id : 0;
}

int NodeListModel::rowOf(qint64 id) const
{
    return m_firstRowOfId.value(id, -1);
}

int NodeListModel::positionOf(qint64 id) const
{
    return m_firstPositionOfId.value(id, -1);
}
