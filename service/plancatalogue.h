#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// The membership plans the service sells, as "app/expressorder" describes them when it
// is asked for plan 0, and the texts the purchase window shows for them. Parsing is a
// pure function of the answer: whatever the service sends, the result holds only plans
// with an id and a price above 0, and payment methods with an id.

// "1个月", "1年", "2年" for 31, 365 and 730 days, otherwise "<days>天".
QString durationTextForDays(int days);
// "US$" and the price with two decimals: 9.9 gives "US$9.90".
QString priceText(double price);

struct Plan
{
    int id = 0;
    QString name;
    QString durationText;
    double price = 0;
    double listPrice = 0; // kept for the order, not shown
    int durationDays = 0;
    QStringList features;
    bool recommended = false;

    // Name and duration ("年度会员 · 1年"), or the duration alone for a plan without name.
    QString heading() const;
    // Duration and price ("1年，US$79.00"), read out by screen readers.
    QString accessibleName() const;
    QString priceText() const;
    // The features, or one line naming the membership's duration when there are none.
    QStringList featureLines() const;
};

// An empty id stands for the service's single default method: orders made with it
// carry no "paymentMethod".
struct PaymentMethod
{
    QString id;
    QString label;
};

class PlanCatalogue
{
public:
    // Reads an answer with code 200. Plans come from "plans" or, in the older format,
    // from "brallenserviceList"; "websiteUrl" falls back to fallbackWebsiteUrl (the entry
    // document's website) when the answer names none.
    static PlanCatalogue fromAnswer(const QJsonObject &answer, const QString &fallbackWebsiteUrl);
    // The same for the answer's raw bytes; anything but a JSON object gives an empty
    // catalogue with the fallback website.
    static PlanCatalogue fromJson(const QByteArray &json, const QString &fallbackWebsiteUrl);

    // The request bodies of "app/expressorder": plan 0 asks for the catalogue.
    static QJsonObject catalogueRequest();
    static QJsonObject orderRequest(int planId, const QString &paymentMethodId);
    // Identifies what an order was made of: "<plan id>/<payment method id>".
    static QString orderKey(int planId, const QString &paymentMethodId);

    QList<Plan> plans;
    QList<PaymentMethod> paymentMethods;
    QString websiteUrl;

    // The first recommended plan, else the first plan; -1 without plans.
    int initialPlanIndex() const;
    // The last method whose id equals lastPaymentMethodId, else the first; -1 without methods.
    int paymentMethodIndexFor(const QString &lastPaymentMethodId) const;
    // paymentMethodIndexFor() with the method remembered in the settings.
    int initialPaymentMethodIndex() const;
    // Remembers the method at `index` in the settings for the next purchase; false (and
    // nothing stored) when there is no such method.
    bool rememberPaymentMethod(int index) const;
};

// The settings key (service/settings.h) that remembers the last chosen payment method.
extern const char kLastPaymentMethodKey[];
// The id of the payment method chosen last, "" when none was, and storing it at once.
QString rememberedPaymentMethodId();
void rememberPaymentMethodId(const QString &id);
