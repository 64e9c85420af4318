#pragma once

#include "proxy/node.h"

#include <QAbstractListModel>
#include <QHash>
#include <QIcon>
#include <QVector>

// The rows of the node selector: one per listed node of the session's list, in order, each
// with its names, its state ("正常" or "无法连接" by the one usable rule), the state's icon,
// the node's id as Qt::UserRole data and a 400×36 size hint. Rows are made when the view
// asks for them, so a list of thousands of nodes costs no more to show than the rows on
// the screen.
class NodeListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    explicit NodeListModel(QObject *parent = nullptr);

    // Lists the listed ones of `nodes`; the whole list is kept, as positions count every
    // node, listed or not.
    void setNodes(const QVector<Node> &nodes);
    const QVector<Node> &nodes() const { return m_nodes; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    // The id shown in `row`; 0 for a row that does not exist.
    qint64 idAt(int row) const;
    // The first row showing `id`, -1 when none does.
    int rowOf(qint64 id) const;
    // Position in the whole list of the first node with `id`, listed or not; -1 when none.
    int positionOf(qint64 id) const;

private:
    QVector<Node> m_nodes;
    // Row -> position in m_nodes.
    QVector<int> m_rows;
    QHash<qint64, int> m_firstRowOfId;
    QHash<qint64, int> m_firstPositionOfId;
    QIcon m_good;
    QIcon m_bad;
};
