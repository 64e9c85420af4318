#pragma once

#include <QFrame>

struct Plan;
class QLabel;
class QScrollArea;

// One plan of the purchase window: heading, selection marker, "推荐" badge for a
// recommended plan, price and the feature lines in a scroll area. The card, the scroll
// area's viewport and its content carry the dynamic property "planIndex" so that one
// event filter can map any click inside the card to its plan (PlanCardRow). The look
// comes from the style sheet, through the objectNames and the "selected" property.
class PlanCard : public QFrame
{
    Q_OBJECT

public:
    static constexpr char kPlanIndexProperty[] = "planIndex";
    static constexpr char kSelectedProperty[] = "selected";

    PlanCard(const Plan &plan, int planIndex, QWidget *parent = nullptr);

    int planIndex() const;
    bool isSelected() const;
    // Sets "selected", the marker "●"/"○", and re-polishes so the style sheet's
    // [selected="true"] rule takes effect at once.
    void setSelected(bool selected);

    // The widgets besides the card that carry "planIndex" and must be filtered.
    QList<QObject *> inputObjects() const;

    // The plan index a widget of a card carries; -1 for anything else.
    static int planIndexOf(const QObject *object);

private:
    QLayout *createHeader(const Plan &plan);
    QScrollArea *createDetails(const Plan &plan, int planIndex);

    QLabel *m_marker = nullptr;
    QScrollArea *m_details = nullptr;
};
