/*
 * Builds one selectable plan card as a focusable frame with a header row (heading, selection
 * marker, optional badge), a bold price and a scrolling list of feature lines. Every label ignores
 * the mouse, so clicks land on the card, on the scroll area's viewport or on its content widget.
 * The plan index is stored as a dynamic property on those three objects, and planIndexOf() reads
 * it back from whichever object received an event. setSelected() keeps the "selected" property and
 * the marker text in step, and inputObjects() exposes the two inner objects so a filter can be
 * installed on them.
 */
#include "ui/plancard.h"

#include "service/plancatalogue.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

namespace {

// The marker label's text is swapped between these two by setSelected(); a new card starts with
// the unselected one.
const QString kSelectedMarker = QStringLiteral("●");
const QString kUnselectedMarker = QStringLiteral("○");

// Clicks on the texts belong to the card, so any point of it selects the plan.
QLabel *cardLabel(const QString &text, const QString &objectName, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(objectName);
    // Plain text keeps headings, prices and feature lines from the catalogue from ever being read
    // as markup.
    label->setTextFormat(Qt::PlainText);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

// Starts from the label's own font so the family from the style sheet stays, and only the size and
// weight change.
QFont boldFont(const QFont &base, int pointSize)
{
    QFont font = base;
    font.setPointSize(pointSize);
    font.setBold(true);
    return font;
}

} // namespace

PlanCard::PlanCard(const Plan &plan, int planIndex, QWidget *parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("plan_card"));
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(210);
    // Strong focus lets the card take Tab and click focus, so the key presses that the row's
    // filter turns into selection reach it.
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(plan.accessibleName());
    setProperty(kPlanIndexProperty, planIndex);
    // Set to false from the start so a style sheet rule on [selected="false"] or [selected="true"]
    // matches before any selection.
    setProperty(kSelectedProperty, false);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(8);
    column->addLayout(createHeader(plan));

    QLabel *price = cardLabel(plan.priceText(), QStringLiteral("plan_price"), this);
    price->setFont(boldFont(price->font(), 28));
    price->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    column->addWidget(price);

    // Kept so inputObjects() can reach the viewport and content widget later.
    m_details = createDetails(plan, planIndex);
    // Stretch 1 gives the feature list all the height left over after the header and price.
    column->addWidget(m_details, 1);
}

QLayout *PlanCard::createHeader(const Plan &plan)
{
    auto *header = new QHBoxLayout;
    QLabel *heading = cardLabel(plan.heading(), QStringLiteral("plan_duration"), this);
    heading->setWordWrap(true);
    heading->setMinimumHeight(40);
    header->addWidget(heading, 1);

    // Kept so setSelected() can change the marker without searching the children.
    m_marker = cardLabel(kUnselectedMarker, QStringLiteral("plan_selection"), this);
    header->addWidget(m_marker);

    if (plan.recommended) {
        QLabel *badge = cardLabel(QStringLiteral("推荐"), QStringLiteral("plan_badge"), this);
        badge->setFont(boldFont(badge->font(), 9));
        header->addWidget(badge);
    }
    return header;
}

QScrollArea *PlanCard::createDetails(const Plan &plan, int planIndex)
{
    auto *details = new QScrollArea(this);
    details->setObjectName(QStringLiteral("plan_details"));
    details->setFrameShape(QFrame::NoFrame);
    details->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A resizable widget follows the viewport's width, which lets the wrapped feature lines fit
    // with no horizontal scrolling.
    details->setWidgetResizable(true);
    details->setMinimumHeight(80);
    // A click on empty space below the features reaches the viewport rather than the content
    // widget, so both need the index.
    details->viewport()->setProperty(kPlanIndexProperty, planIndex);

    auto *content = new QWidget(details);
    content->setProperty(kPlanIndexProperty, planIndex);
    auto *lines = new QVBoxLayout(content);
    lines->setContentsMargins(0, 0, 6, 0);
    lines->setSpacing(6);
    for (const QString &line : plan.featureLines()) {
        QLabel *feature = cardLabel(line, QStringLiteral("plan_feature"), content);
        feature->setWordWrap(true);
        lines->addWidget(feature);
    }
    // The stretch keeps a short list at the top instead of spreading its lines over the height.
    lines->addStretch();
    details->setWidget(content);
    return details;
}

int PlanCard::planIndex() const
{
    return property(kPlanIndexProperty).toInt();
}

bool PlanCard::isSelected() const
{
    return property(kSelectedProperty).toBool();
}

void PlanCard::setSelected(bool selected)
{
    setProperty(kSelectedProperty, selected);
    m_marker->setText(selected ? kSelectedMarker : kUnselectedMarker);
    style()->unpolish(this);
    style()->polish(this);
    update();
}

QList<QObject *> PlanCard::inputObjects() const
{
    // Both are filtered in addition to the card itself, since the mouse-transparent labels pass
    // clicks through to them.
    return {m_details->viewport(), m_details->widget()};
}

int PlanCard::planIndexOf(const QObject *object)
{
    if (!object)
        return -1;
    bool ok = false;
    // An object without the property gives an invalid variant, so ok stays false; a card of index
    // 2 yields 2, while a plain button yields -1.
    const int index = object->property(kPlanIndexProperty).toInt(&ok);
    return ok ? index : -1;
}
