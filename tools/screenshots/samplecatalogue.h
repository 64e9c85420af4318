#pragma once

#include <QByteArray>

// The ordinary three-plan offer with two payment methods, shown wherever a picture wants a
// catalogue nothing is wrong with, so that cards and window look alike.
inline const QByteArray kSamplePlans = R"([
    {"brallenserviceID": 1, "nameCN": "月度会员", "price": 9.9, "listPrice": 12, "duration": 31,
     "featuresCN": ["全部线路", "不限流量"]},
    {"brallenserviceID": 2, "nameCN": "年度会员", "price": 79, "listPrice": 118.8, "duration": 365,
     "featuresCN": ["全部线路", "不限流量", "优先客服"], "recommended": true},
    {"brallenserviceID": 3, "nameCN": "两年会员", "price": 139, "listPrice": 237.6, "duration": 730,
     "featuresCN": ["全部线路", "不限流量", "优先客服"]}])";

inline const QByteArray kSamplePaymentMethods = R"([{"id": "card", "label": "银行卡"}, {"id": "wallet", "label": "电子钱包"}])";
