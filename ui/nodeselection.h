#pragma once

#include "proxy/node.h"

#include <QObject>
#include <QPointer>
#include <QVector>

class NodeListModel;
class QComboBox;

// What the node selector shows and what it has chosen: the session's nodes as the panel
// last showed them, the position of the chosen node in that whole list (listed or not),
// the id to pre-select when the list is shown again, and the node the panel last selected
// or asked the engine for. Members above level 1 get their last node back through the
// "lastNodeId" setting.
class NodeSelection : public QObject
{
    Q_OBJECT

public:
    // Fills `selector` through a model of its own, with uniform rows so that opening a
    // list of thousands of nodes lays out only what is on the screen.
    explicit NodeSelection(QComboBox *selector);

    // A session starts: the first node, or the remembered one for members above level 1.
    void restart();
    // The account is gone: no nodes, no choice, nothing to pre-select.
    void forget();

    // Shows `nodes` without a selection signal: the item of the last node id is made
    // current, else the first item; the chosen position and the current node follow it.
    void show(const QVector<Node> &nodes);
    // The selector's item `row` was chosen: it becomes the current node and is
    // remembered. False when no node has the item's id.
    bool choose(int row);
    // Makes the item of node `id` current as a click would (the selector then signals);
    // false when the selector does not list it.
    bool chooseId(qint64 id);

    enum class Check { Ready, NoNode, Unusable };
    // The node at the chosen position becomes the current one for a connect request;
    // Ready (and the node remembered) only when it exists and is usable.
    Check takeForConnect();

    const Node &current() const { return m_current; }
    const QVector<Node> &nodes() const;

private:
    void remember(qint64 id);

    QPointer<QComboBox> m_selector;
    NodeListModel *m_model = nullptr;
    Node m_current;
    int m_nodeIndex = 0;
    qint64 m_lastNodeId = 0;
};
