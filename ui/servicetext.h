#pragma once

#include <QString>

// Text from the service is data. Where it is shown next to the client's own words it must
// not be able to restyle them or change their order.

// `text` wrapped in a Unicode first-strong isolate (U+2068 ... U+2069): direction
// overrides, embeddings and right-to-left letters inside it stay inside it, so the text
// around it keeps its order. Isolate controls and paragraph breaks of `text` itself are
// taken out first, as they could end the isolate early.
QString isolatedServiceText(const QString &text);

// `text` as a tooltip that shows it literally: tooltips render what looks like markup.
QString plainToolTip(const QString &text);
