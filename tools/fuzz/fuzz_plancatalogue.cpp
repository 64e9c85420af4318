// The service's plan catalogue answer, in the current and the older format, and
// everything the purchase window reads from it.
#include "fuzzsupport.h"
#include "service/plancatalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The fallback is non-empty, so an answer without a usable website can still meet the check
    // below.
    const QString fallback = QStringLiteral("https://www.example/");
    const PlanCatalogue catalogue = PlanCatalogue::fromJson(fuzzBytes(data, size), fallback);
    fuzzCheck(!catalogue.websiteUrl.isEmpty(), "a catalogue always names a website");

    const int planIndex = catalogue.initialPlanIndex();
    // An empty plan list must give -1; otherwise the index must fall inside the list, for example
    // 0 to 2 for three plans.
    fuzzCheck(catalogue.plans.isEmpty() ? planIndex == -1 : planIndex >= 0 && planIndex < catalogue.plans.size(),
              "the initial plan is one of the plans");
    for (const Plan &plan : catalogue.plans) {
        (void)plan.heading();
        (void)plan.accessibleName();
        (void)plan.priceText();
        (void)plan.featureLines();
        (void)PlanCatalogue::orderRequest(plan.id, QString());
    }
    for (const PaymentMethod &method : catalogue.paymentMethods) {
        // With duplicate ids the lookup may return an earlier entry; the check compares ids, not
        // positions, so that still passes.
        const int index = catalogue.paymentMethodIndexFor(method.id);
        fuzzCheck(index >= 0 && index < catalogue.paymentMethods.size()
                      && catalogue.paymentMethods.at(index).id == method.id,
                  "a listed method is found again by its id");
        (void)PlanCatalogue::orderKey(0, method.id);
    }
    return 0;
}
