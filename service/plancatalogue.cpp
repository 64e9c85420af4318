/*
 * Reads the service's plan catalogue answer into lists of Plan and PaymentMethod, accepting both
 * the current "plans" format and an older list format, and builds the request bodies for the
 * catalogue and for an order. Wrong or missing values fall back to defaults instead of failing the
 * whole answer, and plans without a positive id and price are dropped. The payment method chosen
 * last is kept in settings under kLastPaymentMethodKey and picks the initial selection next time.
 */
#include "service/plancatalogue.h"

#include "service/settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>
#include <limits>

const char kLastPaymentMethodKey[] = "lastPaymentMethod";

namespace {

const QString kPlanId = QStringLiteral("brallenserviceID");
const QString kLegacyPlanName = QStringLiteral("高级会员");
constexpr int kLegacyRecommendedDays = 365;

// Only JSON numbers count; a number that is not a whole int (or a string in its
// place) reads as the fallback, so hostile values never reach a narrowing cast.
int intOf(const QJsonValue &value, int fallback = 0)
{
    if (!value.isDouble())
        return fallback;
    const double number = value.toDouble();
    // Example: 3.0 gives 3; 2.5, NaN, infinity and 3e10 (above the int maximum) all give the
    // fallback.
    if (!std::isfinite(number) || number != std::trunc(number) || number < std::numeric_limits<int>::min()
        || number > std::numeric_limits<int>::max())
        return fallback;
    return static_cast<int>(number);
}

double doubleOf(const QJsonValue &value, double fallback)
{
    // The text "9.99" is no JSON number and gives the fallback as well.
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        return fallback;
    return value.toDouble();
}

QStringList featuresOf(const QJsonValue &value)
{
    QStringList features;
    const QJsonArray entries = value.toArray();
    for (const QJsonValue &entry : entries) {
        // Non-string entries become empty strings and are dropped, as are lines of blanks only.
        const QString line = entry.toString().trimmed();
        if (!line.isEmpty())
            features.append(line);
    }
    return features;
}

Plan currentFormatPlan(const QJsonObject &record)
{
    Plan plan;
    plan.id = intOf(record.value(kPlanId));
    plan.name = record.value(QStringLiteral("nameCN")).toString();
    plan.price = doubleOf(record.value(QStringLiteral("price")), 0);
    // A missing or non-numeric list price equals the price already read.
    plan.listPrice = doubleOf(record.value(QStringLiteral("listPrice")), plan.price);
    plan.durationDays = intOf(record.value(QStringLiteral("duration")));
    plan.durationText = record.value(QStringLiteral("durationCN")).toString();
    // Example: duration 365 with no durationCN gets durationTextForDays(365).
    if (plan.durationText.isEmpty())
        plan.durationText = durationTextForDays(plan.durationDays);
    plan.features = featuresOf(record.value(QStringLiteral("featuresCN")));
    plan.recommended = record.value(QStringLiteral("recommended")).toBool(false);
    return plan;
}

// Older services name no durations, list prices or recommendations: the yearly plan
// is the one they advertised.
Plan legacyFormatPlan(const QJsonObject &record)
{
    Plan plan;
    plan.id = intOf(record.value(kPlanId));
    // The default name applies only when nameCN is missing or not a string.
    plan.name = record.value(QStringLiteral("nameCN")).toString(kLegacyPlanName);
    plan.price = doubleOf(record.value(QStringLiteral("price")), 0);
    plan.listPrice = plan.price;
    plan.durationDays = intOf(record.value(QStringLiteral("duration")));
    plan.durationText = durationTextForDays(plan.durationDays);
    plan.features = featuresOf(record.value(QStringLiteral("featuresCN")));
    // Only a duration of exactly 365 days is recommended; a missing duration reads as 0 and is
    // not.
    plan.recommended = plan.durationDays == kLegacyRecommendedDays;
    return plan;
}

QList<Plan> plansOf(const QJsonObject &answer)
{
    // The mere presence of the "plans" key selects the current format; a value there that is not
    // an array then yields no plans at all.
    const bool current = answer.contains(QStringLiteral("plans"));
    const QJsonArray records =
        answer.value(current ? QStringLiteral("plans") : QStringLiteral("brallenserviceList")).toArray();
    QList<Plan> plans;
    for (const QJsonValue &value : records) {
        const QJsonObject record = value.toObject();
        const Plan plan = current ? currentFormatPlan(record) : legacyFormatPlan(record);
        // A missing or malformed id or price reads as 0 and drops the record.
        if (plan.id > 0 && plan.price > 0)
            plans.append(plan);
    }
    return plans;
}

QList<PaymentMethod> paymentMethodsOf(const QJsonObject &answer)
{
    // An answer without the key gets one method with an empty id; orderRequest() then sends no
    // payment method.
    if (!answer.contains(QStringLiteral("paymentMethods")))
        return {PaymentMethod{QString(), QStringLiteral("在线支付")}};

    // With the key present but every entry unusable the list is empty, and the index lookups
    // return -1.
    QList<PaymentMethod> methods;
    const QJsonArray entries = answer.value(QStringLiteral("paymentMethods")).toArray();
    for (const QJsonValue &value : entries) {
        const QJsonObject entry = value.toObject();
        PaymentMethod method{entry.value(QStringLiteral("id")).toString(), entry.value(QStringLiteral("label")).toString()};
        if (method.id.isEmpty())
            continue;
        if (method.label.isEmpty())
            method.label = method.id;
        methods.append(method);
    }
    return methods;
}

} // namespace

QString durationTextForDays(int days)
{
    // Any other count is formatted as days, including 0 for a missing duration.
    switch (days) {
    case 31:
        return QStringLiteral("1个月");
    case 365:
        return QStringLiteral("1年");
    case 730:
        return QStringLiteral("2年");
    default:
        return QStringLiteral("%1天").arg(days);
    }
}

QString priceText(double price)
{
    // Example: 9.9 gives "US$9.90".
    return QStringLiteral("US$") + QString::number(price, 'f', 2);
}

QString Plan::heading() const
{
    // With no name only the duration text is shown, with no separator.
    return name.isEmpty() ? durationText : name + QStringLiteral(" · ") + durationText;
}

QString Plan::accessibleName() const
{
    return durationText + QStringLiteral("，") + priceText();
}

QString Plan::priceText() const
{
    return ::priceText(price);
}

QStringList Plan::featureLines() const
{
    if (!features.isEmpty())
        return features;
    // A plan without features still gets one line, built from its duration text.
    return {QStringLiteral("会员有效期：%1").arg(durationText)};
}

PlanCatalogue PlanCatalogue::fromAnswer(const QJsonObject &answer, const QString &fallbackWebsiteUrl)
{
    PlanCatalogue catalogue;
    catalogue.plans = plansOf(answer);
    catalogue.paymentMethods = paymentMethodsOf(answer);
    catalogue.websiteUrl = answer.value(QStringLiteral("websiteUrl")).toString();
    if (catalogue.websiteUrl.isEmpty())
        catalogue.websiteUrl = fallbackWebsiteUrl;
    return catalogue;
}

PlanCatalogue PlanCatalogue::fromJson(const QByteArray &json, const QString &fallbackWebsiteUrl)
{
    // Malformed JSON or a non-object document gives an empty object: no plans, the single default
    // payment method and the fallback website URL.
    return fromAnswer(QJsonDocument::fromJson(json).object(), fallbackWebsiteUrl);
}

QJsonObject PlanCatalogue::catalogueRequest()
{
    return {{kPlanId, 0}, {QStringLiteral("language"), QStringLiteral("zh")}};
}

QJsonObject PlanCatalogue::orderRequest(int planId, const QString &paymentMethodId)
{
    QJsonObject body{{kPlanId, planId}, {QStringLiteral("language"), QStringLiteral("zh")}};
    if (!paymentMethodId.isEmpty())
        body.insert(QStringLiteral("paymentMethod"), paymentMethodId);
    return body;
}

QString PlanCatalogue::orderKey(int planId, const QString &paymentMethodId)
{
    // Example: plan 3 with method "card" gives "3/card"; with no method, "3/".
    return QString::number(planId) + QLatin1Char('/') + paymentMethodId;
}

int PlanCatalogue::initialPlanIndex() const
{
    // The first recommended plan wins; with none the first plan, and -1 for an empty list.
    for (int index = 0; index < plans.size(); ++index) {
        if (plans.at(index).recommended)
            return index;
    }
    return plans.isEmpty() ? -1 : 0;
}

int PlanCatalogue::paymentMethodIndexFor(const QString &lastPaymentMethodId) const
{
    // Searched from the end, so with duplicate ids the last match wins; an unknown id falls back
    // to the first method, and an empty remembered id matches the default method's empty id.
    for (int index = paymentMethods.size() - 1; index >= 0; --index) {
        if (paymentMethods.at(index).id == lastPaymentMethodId)
            return index;
    }
    return paymentMethods.isEmpty() ? -1 : 0;
}

int PlanCatalogue::initialPaymentMethodIndex() const
{
    return paymentMethodIndexFor(rememberedPaymentMethodId());
}

bool PlanCatalogue::rememberPaymentMethod(int index) const
{
    // An index out of range stores nothing and returns false.
    if (index < 0 || index >= paymentMethods.size())
        return false;
    rememberPaymentMethodId(paymentMethods.at(index).id);
    return true;
}

QString rememberedPaymentMethodId()
{
    return settingString(QString::fromLatin1(kLastPaymentMethodKey));
}

void rememberPaymentMethodId(const QString &id)
{
    setSettingString(QString::fromLatin1(kLastPaymentMethodKey), id);
}
