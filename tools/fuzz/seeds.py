#!/usr/bin/env python3
"""Writes the starting inputs of every fuzz target into corpus/<target>/seed-*: the cases
the unit tests use, in the form each harness reads. Inputs a fuzzer found that once broke
something live beside them as corpus/<target>/regression-* and are never rewritten here.
Run again after changing it: python3 tools/fuzz/seeds.py"""
import base64
import json
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "demoservice"))
from demoservice import DEFAULT_NODES, PAYMENT_METHODS, PLANS, encode_entry_document  # noqa: E402

NODE = DEFAULT_NODES[0]
ENTRY = {
    "api_gateway": ["https://api.example/clients/", "https://backup.example/clients/"],
    "website_proxy": "https://www.example/",
    "windows_client_ver": "6.2.2",
    "windows_client_download_url": "https://www.example/download",
}
USER = {"user_id": 1001, "vip_level": 1, "name": "demo", "period": "2027-01-01", "vip": "普通用户"}


def dump(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def seeds():
    yield "fuzz_entrydocument", [
        encode_entry_document(ENTRY),
        encode_entry_document({"api_gateway": []}),
        encode_entry_document({"api_gateway": "https://one.example/"}),
        base64.b64encode(dump(ENTRY).encode()).decode(),
        "12345678xy9", "1234567890", "abcdefgh__ijklmnop__qrs", "",
        "<html><body>Not Found</body></html>",
        encode_entry_document(["https://a.example"]),
        "eyJhcGlfZ2F0ZXdheSI6IFs=",
    ]
    yield "fuzz_apiresult", [
        dump({"code": 200, "message": "登录成功", "results": {
            "credential": {"token": "t0ken", "refreshToken": "refresh"}, "ips": DEFAULT_NODES,
            "user_info": USER}}),
        dump({"code": 200, "message": "ok", "results": {"ips": DEFAULT_NODES, "user_info": USER}}),
        dump({"code": 200, "results": {"credential": {"token": 5, "refreshToken": None}}}),
        dump({"code": 200, "results": {"user_info": {"user_id": "1", "vip_level": "2", "name": 3}}}),
        dump({"code": 4001, "message": "邮箱或密码错误"}),
        dump({"message": "no code"}),
        dump({"code": 200, "results": []}),
        "[1,2]", "not json", "",
    ]
    yield "fuzz_coreconfig", [
        dump(NODE),
        dump(DEFAULT_NODES),
        dump({"id": "7", "remoteAddr": "node.example", "remotePort": "443", "password": "p", "sni": ""}),
        dump({"remoteAddr": "::1", "remotePort": 65535.9, "password": "p", "isValid": 1}),
        dump({"id": 3, "remoteAddr": "", "remotePort": 0, "password": ""}),
        dump({"id": 4, "remoteAddr": "a", "remotePort": 70000, "password": "p"}),
        dump([NODE, NODE, {"id": 1, "remoteAddr": "b", "remotePort": 1, "password": "q"}]),
        "{}", "[]", "7",
    ]
    original = {"flags": 0, "server": "", "bypass": "", "pac": ""}
    applied = {"flags": 3, "server": "127.0.0.1:54394", "bypass": "<local>", "pac": ""}
    yield "fuzz_proxyrecovery", [
        dump({"original": original, "applied": applied, "owner_pid": 999999999, "owner_start": "1"}),
        dump({"original": {"flags": 5, "server": "proxy.example:3128", "bypass": "<local>;*.lan",
                           "pac": "http://wpad/wpad.dat"}, "applied": applied, "owner_pid": 1, "owner_start": "x"}),
        dump({"original": {"flags": 0, "bypass": "", "pac": ""}, "applied": applied}),
        dump({"original": original, "applied": applied, "owner_pid": "12", "owner_start": 5}),
        dump({"original": {"flags": 1.5, "server": "", "bypass": "", "pac": "", "extra": 1}, "applied": applied}),
        "not json", "", "[]",
        dump({"original": original, "applied": applied, "owner_pid": 1, "owner_start": "x", "store": "kde"}),
        dump({"original": original, "applied": applied, "owner_pid": 1, "owner_start": "x", "store": 5}),
    ]
    yield "fuzz_diagnosticinput", [
        "https://127.0.0.1:8443/trace\n54394\n" + dump(NODE),
        "https://www.cloudflare.com/cdn-cgi/trace\n1\n" + dump({"remoteAddr": "a", "remotePort": 1, "password": "p"}),
        "http://example.org/\n54394\n" + dump(NODE),
        "https://example.org/\n65536\n" + dump(NODE),
        "https://example.org/\n0x10\n" + dump(NODE),
        "https://example.org/\n54394\n[]",
        "https://example.org/\n54394\n",
        "\n\n",
    ]
    yield "fuzz_updateevaluation", [
        "6.2.1\n" + dump(ENTRY),
        "6.2.1\n" + dump({"windows_client_ver": "6.2.1"}),
        "6.2.1\n" + dump({"windows_client_ver": "06.02.0003.9", "windows_client_download_url": " https://a.example/ "}),
        "6.2.1.7\n" + dump({"windows_client_ver": "6.2.65535", "windows_client_download_url": "http://127.0.0.1/"}),
        "6.2.1\n" + dump({"windows_client_ver": "6.2.65536"}),
        "6.2.1\n" + dump({"windows_client_ver": "٦.٢.١"}),
        "6.2.1\n" + dump({"windows_client_ver": 7}),
        "6.2\n" + dump({"windows_client_ver": "7.0.0"}),
        "6.2.1\n" + dump({"windows_client_ver": "7.0.0", "windows_client_download_url": "ftp://example.org/c.zip"}),
        "6.2.1\n" + dump({"windows_client_ver": "7.0.0", "windows_client_download_url": "https://user@example.org/"}),
        "6.2.1\n" + dump({"windows_client_ver": "7.0.0", "windows_client_download_url": "https://exa\rmple.org/"}),
        "6.2.1\n" + dump({"windows_client_ver": "7.0.0", "windows_client_download_url": "javascript:alert(1)"}),
        "%1 %2\n" + dump({"windows_client_ver": "7.0.0", "windows_client_download_url": "https://a.example/%1"}),
    ]

    legacy = [{"brallenserviceID": 9, "nameCN": "季度会员", "price": "29.9", "duration": "92"}]
    yield "fuzz_plancatalogue", [
        dump({"code": 200, "plans": PLANS, "paymentMethods": PAYMENT_METHODS, "websiteUrl": "https://w.example/"}),
        dump({"code": 200, "plans": [{"brallenserviceID": 4, "price": 9.9, "duration": 90}]}),
        dump({"code": 200, "brallenserviceList": legacy}),
        dump({"code": 200, "plans": [{"brallenserviceID": 1, "price": 1, "duration": 31, "recommended": "true",
                                      "featuresCN": ["  a ", "", 5]}, {"brallenserviceID": 5, "price": 0}]}),
        dump({"plans": {"brallenserviceID": 1, "price": 1}}),
        dump({"paymentMethods": [{"id": "card"}, {"id": "wallet", "label": ""}, {"id": "x", "label": 5},
                                 {"id": "card", "label": "again"}]}),
        dump({"plans": [{"brallenserviceID": 1e300, "price": -1e308, "duration": 2147483648}]}),
        "{}", "not json",
    ]

    yield "fuzz_updatebody", [
        dump(ENTRY),
        encode_entry_document(ENTRY),
        dump({"code": 200, "message": encode_entry_document(ENTRY)}),
        dump({"code": 200, "message": 5}),
        "  " + encode_entry_document({"windows_client_ver": "7.0.0"}) + "\n",
        "<!doctype html><title>download</title>",
        dump({"windows_client_ver": "7.0.0", "windows_client_download_url": "javascript:alert(1)"}),
        "",
    ]

    # What arrives on the single-instance socket: one line, as the command line sends it.
    yield "fuzz_controlrequest", [
        dump({"v": 1, "cmd": "status"}) + "\n",
        dump({"v": 1, "cmd": "connect", "node": 12}) + "\n",
        dump({"v": 1, "cmd": "connect"}) + "\n",
        dump({"v": 1, "cmd": "disconnect"}) + "\n",
        dump({"v": 1, "cmd": "toggle"}) + "\n",
        dump({"v": 2, "cmd": "status"}) + "\n",
        dump({"v": 1, "cmd": "connect", "node": "12"}) + "\n",
        dump({"v": 1, "cmd": "connect", "node": 1.5e300}) + "\n",
        dump({"v": 1, "cmd": "status", "node": 3}) + "\n",
        '{"v":1,"cmd":"status"}{"v":1}\n',
        "raise\n",
        "",
    ]


def main():
    random.seed(15)  # the scrambler's filler: the same files on every run
    for target, inputs in seeds():
        directory = os.path.join(HERE, "corpus", target)
        os.makedirs(directory, exist_ok=True)
        for name in os.listdir(directory):
            if name.startswith("seed-"):
                os.remove(os.path.join(directory, name))
        for index, text in enumerate(inputs):
            with open(os.path.join(directory, "seed-%02d" % index), "wb") as handle:
                handle.write(text.encode("utf-8"))


if __name__ == "__main__":
    main()
