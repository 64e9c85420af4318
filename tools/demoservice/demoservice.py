#!/usr/bin/env python3
"""A local stand-in for the Brallenvox service, for development and tests.

Serves the scrambled entry document at /7kglwio6/v6.html, the signed JSON API under
/clients/app/..., a browser payment page under /pay, and a control API under /_demo/
that tests use to inject failures. Everything lives in memory and listens on 127.0.0.1
only. Python standard library only.

    python3 tools/demoservice/demoservice.py --port 8080 --nodes nodes.json

prints "demoservice listening on http://127.0.0.1:PORT" once it accepts connections
(use --port 0 for a free port).
"""

import argparse
import base64
import datetime
import hashlib
import html
import itertools
import json
import random
import re
import secrets
import signal
import string
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ENTRY_PATH = "/7kglwio6/v6.html"
API_PREFIX = "/clients/"
CONTROL_PREFIX = "/_demo/"

EMAIL_PATTERN = re.compile(r"[a-zA-Z0-9\-_.]+@[a-zA-Z0-9\-_]+\.[a-zA-Z]+")

ENVELOPE_STRINGS = ("appVersion", "deviceType", "osName", "osVersion", "localHostName", "deviceID")

PLANS = [
    {"brallenserviceID": 1, "nameCN": "月度会员", "durationCN": "", "price": 9.9, "listPrice": 12.0,
     "duration": 31, "featuresCN": ["全部线路", "不限流量"], "recommended": False},
    {"brallenserviceID": 2, "nameCN": "年度会员", "durationCN": "", "price": 79.0, "listPrice": 118.8,
     "duration": 365, "featuresCN": ["全部线路", "不限流量", "优先客服"], "recommended": True},
    {"brallenserviceID": 3, "nameCN": "两年会员", "durationCN": "", "price": 139.0, "listPrice": 237.6,
     "duration": 730, "featuresCN": ["全部线路", "不限流量", "优先客服"], "recommended": False},
]

PAYMENT_METHODS = [
    {"id": "card", "label": "银行卡"},
    {"id": "wallet", "label": "电子钱包"},
]

# The older catalogue format: no durations in words, list prices or recommendations, and
# not every plan named. The ids are those of PLANS, so orders work the same way.
LEGACY_PLANS = [
    {"brallenserviceID": 1, "price": 9.9, "duration": 31, "featuresCN": ["全部线路"]},
    {"brallenserviceID": 2, "nameCN": "年度会员", "price": 79.0, "duration": 365,
     "featuresCN": ["全部线路", "不限流量"]},
    {"brallenserviceID": 3, "price": 139.0, "duration": 730, "featuresCN": []},
]

DEFAULT_NODES = [
    {"id": 1, "servernameCN": "本地演示节点", "servernameEN": "local demo", "isValid": 1,
     "remoteAddr": "127.0.0.1", "remotePort": 8443, "password": "demo-node-password", "sni": "node.test"},
    {"id": 2, "servernameCN": "维护中节点", "servernameEN": "maintenance", "isValid": 0,
     "remoteAddr": "127.0.0.1", "remotePort": 8444, "password": "demo-node-password", "sni": "node.test"},
]


# --- entry document -----------------------------------------------------------------

def scramble(text):
    """Reverses every 8-character chunk and appends two filler characters, while more
    than ten characters remain; the rest stays as it is."""
    filler = string.ascii_letters + string.digits
    pieces = []
    position = 0
    while len(text) - position > 10:
        pieces.append(text[position:position + 8][::-1])
        pieces.append(random.choice(filler) + random.choice(filler))
        position += 8
    pieces.append(text[position:])
    return "".join(pieces)


def encode_entry_document(document):
    payload = json.dumps(document, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    return scramble(base64.b64encode(payload).decode("ascii"))


# --- state --------------------------------------------------------------------------

def today():
    return datetime.date.today()


class Service:
    """Users, tokens, orders and failure switches; every access holds the lock."""

    def __init__(self, options):
        self.options = options
        self.lock = threading.Lock()
        self.users = {}
        self.user_ids = itertools.count(1001)
        self.tokens = {}          # access token -> (email, expires)
        self.refresh_tokens = {}  # refresh token -> (email, expires)
        self.orders = {}
        self.order_numbers = itertools.count(1)
        self.feedback = []
        self.requests = []
        self.refresh_count = 0
        self.switches = {
            "delay_ms": options.delay_ms,
            "fail_status": options.fail_status,
            "fail_paths": list(options.fail_path or [API_PREFIX]),
            "path_delays": {},
            "reject_tokens": False,
            "refresh_status": 0,
            "gateways": None,
            "entry_document": None,
            "client_version": None,
            "download_url": None,
            "entry_body_bytes": 0,
            "entry_redirect": None,
            "announcements": None,
            "announcement_url": None,
            "user_nodes": {},
        }
        self.switches.update(purchase_switches(options))
        for entry in options.user or ["demo@example.com:demo1234"]:
            email, _, password = entry.partition(":")
            self.add_user(email, password)

    def add_user(self, email, password, trial=False):
        user = {
            "email": email,
            "password": password,
            "user_id": 0 if trial else next(self.user_ids),
            "vip_level": 2 if trial else 1,
            "name": "试用用户" if trial else email.split("@")[0],
            "period": (today() + datetime.timedelta(days=1 if trial else 0)).isoformat(),
            "vip": "试用会员" if trial else "普通用户",
        }
        self.users[email] = user
        return user

    def nodes(self, user=None):
        """The node list answered to `user`: its own one from the "user_nodes" switch
        (an empty list is an account without nodes), otherwise the shared list."""
        own = self.switches["user_nodes"] or {}
        if user is not None and user["email"] in own:
            return own[user["email"]]
        if not self.options.nodes:
            return DEFAULT_NODES
        nodes = []
        for path in self.options.nodes:
            try:
                with open(path, encoding="utf-8") as handle:
                    loaded = json.load(handle)
            except (OSError, ValueError) as error:
                print("demoservice: cannot read node list: %s" % error, file=sys.stderr)
                continue
            if isinstance(loaded, dict):
                loaded = loaded.get("nodes", loaded.get("ips", [loaded]))
            if isinstance(loaded, list):
                nodes.extend(node for node in loaded if isinstance(node, dict))
        return nodes

    def issue_credential(self, email):
        token = secrets.token_hex(16)
        refresh = secrets.token_hex(24)
        now = time.time()
        self.tokens[token] = (email, now + self.options.token_ttl)
        self.refresh_tokens[refresh] = (email, now + self.options.refresh_ttl)
        return {"token": token, "refreshToken": refresh}

    def user_for_token(self, token):
        if self.switches["reject_tokens"]:
            return None
        entry = self.tokens.get(token)
        if entry is None or entry[1] < time.time():
            return None
        return self.users.get(entry[0])

    def user_info(self, user):
        return {key: user[key] for key in ("user_id", "vip_level", "name", "period", "vip")}

    def activate_paid_orders(self):
        now = time.time()
        for order in self.orders.values():
            if order["paid_at"] and not order["active"] and now >= order["paid_at"] + self.options.activation_delay:
                order["active"] = True
                user = self.users[order["email"]]
                start = max(today(), datetime.date.fromisoformat(user["period"]))
                user["period"] = (start + datetime.timedelta(days=order["plan"]["duration"])).isoformat()
                user["vip_level"] = 3
                user["vip"] = order["plan"].get("nameCN") or "高级会员"


# --- HTTP ---------------------------------------------------------------------------

class Handler(BaseHTTPRequestHandler):
    server_version = "demoservice/1"
    service = None  # set by main()

    def log_message(self, format, *args):  # noqa: A002 - signature of the base class
        if self.service.options.verbose:
            sys.stderr.write("demoservice: %s %s\n" % (self.command, self.path.split("?")[0]))

    @property
    def base_url(self):
        host, port = self.server.server_address[:2]
        return "http://%s:%d" % (host, port)

    # dispatch

    def do_GET(self):
        self.handle_safely("GET")

    def do_POST(self):
        self.handle_safely("POST")

    def handle_safely(self, method):
        try:
            self.handle_request(method)
        except (ValueError, KeyError, TypeError, AttributeError) as error:
            self.send_json({"code": 400, "message": "bad request: %s" % error}, status=400)

    def handle_request(self, method):
        parsed = urllib.parse.urlsplit(self.path)
        path = parsed.path
        query = urllib.parse.parse_qs(parsed.query)
        raw_body = self.read_body()
        if path.startswith(CONTROL_PREFIX):
            return self.control(method, path, raw_body)

        service = self.service
        with service.lock:
            switches = dict(service.switches)
            service.requests.append({
                "method": method, "path": path, "query": parsed.query,
                "sign": self.headers.get("sign", ""),
                "authorization": self.headers.get("Authorization", ""),
                "content_type": self.headers.get("Content-Type", ""),
                "body": raw_body.decode("utf-8", "replace"),
                "time": time.time(),
            })
            del service.requests[:-200]

        delay = switches["path_delays"].get(path, switches["delay_ms"])
        if delay:
            time.sleep(delay / 1000.0)
        if switches["fail_status"] and any(path.startswith(p) for p in switches["fail_paths"]):
            return self.send_json({"code": switches["fail_status"], "message": "demo failure"},
                                  status=switches["fail_status"])

        if path == ENTRY_PATH and method == "GET" and switches["entry_redirect"]:
            return self.redirect(switches["entry_redirect"].replace("{base}", self.base_url))
        if path == ENTRY_PATH and method == "GET" and switches["entry_body_bytes"]:
            return self.send_padded_document(self.published_entry_document(switches), switches["entry_body_bytes"])
        if path == ENTRY_PATH and method == "GET":
            return self.send_text(encode_entry_document(self.published_entry_document(switches)),
                                  "text/html; charset=utf-8")
        if path.startswith(API_PREFIX):
            return self.api(method, path[len(API_PREFIX):], query, raw_body)
        if path == "/pay":
            return self.payment_page(method, query, raw_body)
        if path in ("/", "/download", "/news") and method == "GET":
            return self.website(path)
        self.send_json({"code": 404, "message": "not found"}, status=404)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > 1 << 20:
            raise ValueError("body too large")
        return self.rfile.read(length) if length > 0 else b""

    def send_bytes(self, data, content_type, status=200):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def send_text(self, text, content_type, status=200):
        self.send_bytes(text.encode("utf-8"), content_type, status)

    def send_json(self, value, status=200):
        self.send_bytes(json.dumps(value, ensure_ascii=False).encode("utf-8"),
                        "application/json; charset=utf-8", status)

    # website

    def entry_document(self):
        options = self.service.options
        gateways = list(options.extra_gateway or []) + [self.base_url + API_PREFIX]
        return {
            "api_gateway": gateways,
            "website_proxy": self.base_url + "/",
            "windows_client_ver": options.client_version,
            "windows_client_download_url": options.download_url or self.base_url + "/download",
        }

    def published_entry_document(self, switches):
        """The document as the switches shape it: "entry_document" replaces it whole,
        "gateways" replaces its gateway list ("{base}" in a text stands for this service)."""
        if switches["entry_document"] is not None:
            return switches["entry_document"]
        document = self.entry_document()
        if switches["client_version"] is not None:
            document["windows_client_ver"] = switches["client_version"]
        if switches["download_url"] is not None:
            document["windows_client_download_url"] = switches["download_url"].replace("{base}", self.base_url)
        if switches["gateways"] is not None:
            document["api_gateway"] = [g.replace("{base}", self.base_url) if isinstance(g, str) else g
                                       for g in switches["gateways"]]
        return document

    def send_padded_document(self, document, size):
        """The document as plain JSON, padded with spaces to exactly `size` bytes (or
        unpadded when it is longer)."""
        data = json.dumps(document, ensure_ascii=False).encode("utf-8")
        self.send_bytes(data + b" " * max(0, size - len(data)), "application/json; charset=utf-8")

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def website(self, path):
        titles = {"/": "Brallenvox 演示官网", "/download": "客户端下载（演示）", "/news": "公告（演示）"}
        self.send_text("<!doctype html><meta charset=utf-8><title>%s</title><h1>%s</h1>"
                       % (titles[path], titles[path]), "text/html; charset=utf-8")

    def payment_page(self, method, query, raw_body):
        if method == "POST":
            query = urllib.parse.parse_qs(raw_body.decode("utf-8", "replace"))
        order_id = (query.get("order") or [""])[0]
        service = self.service
        with service.lock:
            order = service.orders.get(order_id)
            if order is not None and method == "POST" and not order["paid_at"]:
                order["paid_at"] = time.time()
            state = None if order is None else ("paid" if order["paid_at"] else "open")
            plan = order and order["plan"]
        escaped = html.escape(order_id)
        if state is None:
            body = "<h1>订单不存在</h1><p>%s</p>" % escaped
        elif state == "paid":
            body = "<h1>支付成功</h1><p>订单 %s 已支付，会员即将开通，可以回到客户端。</p>" % escaped
        else:
            body = ("<h1>支付订单 %s</h1><p>%s · US$%.2f</p>"
                    "<form method=post action=/pay><input type=hidden name=order value=\"%s\">"
                    "<button type=submit>确认支付（演示）</button></form>"
                    % (escaped, html.escape(plan["nameCN"]), plan["price"], escaped))
        self.send_text("<!doctype html><meta charset=utf-8><title>支付</title>" + body,
                       "text/html; charset=utf-8", 200 if state else 404)

    # control API for tests

    def control(self, method, path, raw_body):
        service = self.service
        with service.lock:
            if path == "/_demo/control" and method == "POST":
                try:
                    changes = json.loads(raw_body or b"{}")
                except ValueError:
                    return self.send_json({"code": 400, "message": "bad json"}, status=400)
                if changes.pop("expire_tokens", False):
                    service.tokens.clear()
                for key, value in changes.items():
                    if key not in service.switches:
                        return self.send_json({"code": 400, "message": "unknown switch " + key}, status=400)
                    service.switches[key] = value
                return self.send_json({"code": 200, "switches": service.switches})
            if path == "/_demo/state" and method == "GET":
                return self.send_json({
                    "code": 200,
                    "refresh_count": service.refresh_count,
                    "requests": service.requests,
                    "users": [service.user_info(u) for u in service.users.values()],
                    "orders": [{"order_id": k, "paid": bool(o["paid_at"]), "active": o["active"]}
                               for k, o in service.orders.items()],
                    "feedback": service.feedback,
                })
            if path == "/_demo/pay" and method == "POST":
                order = service.orders.get(json.loads(raw_body or b"{}").get("order_id", ""))
                if order is None:
                    return self.send_json({"code": 404, "message": "no such order"}, status=404)
                order["paid_at"] = order["paid_at"] or time.time()
                return self.send_json({"code": 200})
        self.send_json({"code": 404, "message": "not found"}, status=404)

    # API

    def signature_valid(self):
        options = self.service.options
        sign = self.headers.get("sign", "")
        now = int(time.time())
        for moment in range(now - options.sign_window, now + options.sign_window + 1):
            text = "%s%d%s" % (options.app_key, moment, options.sign_secret)
            if hashlib.md5(text.encode("latin-1")).hexdigest() == sign:
                return True
        return False

    def envelope_problem(self, body):
        options = self.service.options
        if body.get("appkey") != options.app_key:
            return "appkey"
        for key in ENVELOPE_STRINGS:
            if not isinstance(body.get(key), str):
                return key
        for key in ("user_id", "timestamp"):
            if not isinstance(body.get(key), int) or isinstance(body.get(key), bool):
                return key
        if abs(body["timestamp"] - time.time()) > options.sign_window + 1:
            return "timestamp"
        return None

    def api(self, method, name, query, raw_body):
        if not self.signature_valid():
            return self.send_json({"code": 4009, "message": "请求签名无效"})
        body = {}
        if method == "POST":
            try:
                body = json.loads(raw_body.decode("utf-8"))
            except ValueError:
                return self.send_json({"code": 400, "message": "请求不是 JSON"}, status=400)
            if not isinstance(body, dict):
                return self.send_json({"code": 400, "message": "请求不是 JSON 对象"}, status=400)
            if name != "app/refreshToken":
                problem = self.envelope_problem(body)
                if problem:
                    return self.send_json({"code": 4010, "message": "请求参数无效：" + problem})

        routes = {
            ("POST", "app/login"): self.login,
            ("POST", "app/freeTrial"): self.free_trial,
            ("POST", "app/pwresetRequest"): self.password_reset,
            ("POST", "app/register"): self.register,
            ("POST", "app/refreshToken"): self.refresh_token,
            ("POST", "app/feedback"): self.authenticated(self.submit_feedback),
            ("GET", "app/getUserInfo"): self.authenticated(self.get_user_info),
            ("GET", "app/announcement"): self.authenticated(self.announcement),
            ("POST", "app/expressorder"): self.authenticated(self.express_order),
            ("POST", "app/checkExpressOrderResult"): self.authenticated(self.check_order),
        }
        route = routes.get((method, name))
        if route is None:
            return self.send_json({"code": 404, "message": "unknown endpoint"}, status=404)
        with self.service.lock:
            answer = route(body, query)
        status = answer.pop("_http_status", 200)
        self.send_json(answer, status=status)

    def authenticated(self, route):
        def check(body, query):
            user = self.service.user_for_token(self.headers.get("Authorization", ""))
            if user is None:
                return {"code": 4004, "message": "token已失效"}
            return route(user, body, query)
        return check

    def login_answer(self, user, message):
        service = self.service
        return {"code": 200, "message": message, "results": {
            "credential": service.issue_credential(user["email"]),
            "ips": service.nodes(user),
            "user_info": service.user_info(user),
        }}

    def login(self, body, query):
        user = self.service.users.get(body.get("email", ""))
        if user is None or user["password"] != body.get("password") or not user["password"]:
            return {"code": 4001, "message": "邮箱或密码错误"}
        return self.login_answer(user, "登录成功")

    def free_trial(self, body, query):
        email = "trial-%s@demo.invalid" % secrets.token_hex(4)
        return self.login_answer(self.service.add_user(email, "", trial=True), "试用已开通")

    def password_reset(self, body, query):
        if body.get("email", "") not in self.service.users:
            return {"code": 4008, "message": "该邮箱尚未注册"}
        return {"code": 200, "message": "重置密码的邮件已发送，请查收。"}

    def register(self, body, query):
        email, password = body.get("email", ""), body.get("password", "")
        if not isinstance(email, str) or not EMAIL_PATTERN.fullmatch(email):
            return {"code": 4002, "message": "邮箱格式不正确"}
        if not isinstance(password, str) or not password:
            return {"code": 4002, "message": "密码不能为空"}
        if email in self.service.users:
            return {"code": 4002, "message": "该邮箱已注册"}
        self.service.add_user(email, password)
        return {"code": 200, "message": "注册成功"}

    def refresh_token(self, body, query):
        service = self.service
        service.refresh_count += 1
        status = service.switches["refresh_status"]
        if status:
            return {"code": status, "message": "demo failure", "_http_status": status}
        entry = service.refresh_tokens.pop(body.get("refreshToken", ""), None)
        if entry is None or entry[1] < time.time():
            return {"code": 4005, "message": "refreshToken已失效，请重新登录"}
        user = service.users[entry[0]]
        if body.get("user_id") != user["user_id"]:
            return {"code": 4005, "message": "refreshToken与用户不符"}
        for token, (email, _) in list(service.tokens.items()):
            if email == entry[0]:
                del service.tokens[token]
        return {"code": 200, "message": "ok", "results": {"credential": service.issue_credential(entry[0])}}

    def get_user_info(self, user, body, query):
        self.service.activate_paid_orders()
        return {"code": 200, "message": "ok", "results": {
            "ips": self.service.nodes(user), "user_info": self.service.user_info(user)}}

    def announcement(self, user, body, query):
        switches = self.service.switches
        answer = {"code": 200, "message": "ok", "results": [
            "欢迎使用 Brallenvox 演示服务。",
            "这是第二条公告：\n演示服务的所有数据都只保存在内存中。",
        ]}
        if switches["announcements"] is not None:
            answer["results"] = switches["announcements"]
        link = switches["announcement_url"]
        if link is None:
            answer["url"] = self.base_url + "/news"
        elif link is not False:
            answer["url"] = link.replace("{base}", self.base_url)
        return answer

    def submit_feedback(self, user, body, query):
        if user["user_id"] < 1:
            return {"code": 4006, "message": "试用用户不能提交反馈"}
        if not isinstance(body.get("feedback"), str) or not body["feedback"].strip():
            return {"code": 4002, "message": "反馈内容不能为空"}
        self.service.feedback.append({"user_id": user["user_id"], "feedback": body["feedback"],
                                      "diagnoses": body.get("diagnoses", "")})
        return {"code": 200, "message": "反馈已收到，谢谢！"}

    def express_order(self, user, body, query):
        plan_id = body.get("brallenserviceID", 0)
        if plan_id == 0:
            return self.catalogue_answer()
        plan = next((p for p in PLANS if p["brallenserviceID"] == plan_id), None)
        if plan is None:
            return {"code": 4007, "message": "套餐不存在"}
        method = body.get("paymentMethod", "")
        if method and not self.payment_method_available(method):
            return {"code": 4003, "message": "此支付方式暂不可用，请重新选择。"}
        order_id = "DEMO%06d" % next(self.service.order_numbers)
        self.service.orders[order_id] = {"email": user["email"], "plan": plan, "method": method,
                                         "paid_at": 0, "active": False}
        return {"code": 200, "message": "订单已创建", "orderID": order_id,
                "payUrl": self.base_url + "/pay?order=" + order_id}

    def check_order(self, user, body, query):
        service = self.service
        canned = service.switches["order_check_answer"]
        if canned is not None:
            return dict(canned)
        order = service.orders.get(body.get("order_id", ""))
        if order is None or order["email"] != user["email"]:
            return {"code": 4044, "message": "订单不存在"}
        service.activate_paid_orders()
        if order["active"]:
            return {"code": 200, "message": "支付成功，会员已开通"}
        if order["paid_at"]:
            return {"code": 201, "message": "已收到付款，正在开通会员"}
        return {"code": 202, "message": "等待支付"}

    # purchase: catalogue and payment-method switches

    def catalogue_answer(self):
        switches = self.service.switches
        if switches["catalogue_answer"] is not None:
            return dict(switches["catalogue_answer"])
        answer = {"code": 200, "message": "ok", "websiteUrl": self.base_url + "/"}
        if switches["catalogue_format"] == "legacy":
            answer["brallenserviceList"] = LEGACY_PLANS
        else:
            answer["plans"] = PLANS
        methods = switches["payment_methods"]
        if methods != "absent":
            answer["paymentMethods"] = PAYMENT_METHODS if methods is None else methods
        return answer

    def payment_method_available(self, method):
        switches = self.service.switches
        listed = switches["payment_methods"]
        listed = PAYMENT_METHODS if not isinstance(listed, list) else listed
        known = [m.get("id") for m in listed if isinstance(m, dict)]
        return method in known and method not in switches["unavailable_methods"]


def purchase_switches(options):
    """Run-time switches of the purchase endpoints (POST /_demo/control):

    catalogue_format     "plans" (current format) or "legacy" ("brallenserviceList")
    payment_methods      null: the demo methods; a list of {"id", "label"}; "absent": no key
    unavailable_methods  method ids that are listed but refused with code 4003 when ordering
    catalogue_answer     null, or an object answered verbatim to catalogue requests
    order_check_answer   null, or an object answered verbatim to order checks ("_http_status"
                         sets the HTTP status)
    """
    return {
        "catalogue_format": options.catalogue_format,
        "payment_methods": None,
        "unavailable_methods": [],
        "catalogue_answer": None,
        "order_check_answer": None,
    }


def parse_options(argv):
    parser = argparse.ArgumentParser(description="Local demo of the Brallenvox service (loopback only).")
    parser.add_argument("--port", type=int, default=8080, help="port on 127.0.0.1; 0 picks a free one")
    parser.add_argument("--nodes", action="append", metavar="FILE",
                        help="JSON file with node records: an array, an object with 'nodes', or one record "
                        "(the node_file of tools/demonode); repeatable; read again for every answer")
    parser.add_argument("--user", action="append", metavar="EMAIL:PASSWORD",
                        help="a user account (repeatable); default demo@example.com:demo1234")
    parser.add_argument("--token-ttl", type=float, default=1800, help="seconds an access token is valid")
    parser.add_argument("--refresh-ttl", type=float, default=7 * 86400, help="seconds a refresh token is valid")
    parser.add_argument("--activation-delay", type=float, default=2,
                        help="seconds between payment and active membership (answers 201 meanwhile)")
    parser.add_argument("--sign-window", type=int, default=300, help="accepted clock difference in seconds")
    parser.add_argument("--delay-ms", type=int, default=0, help="slow every answer down by this much")
    parser.add_argument("--fail-status", type=int, default=0, help="answer with this HTTP status instead")
    parser.add_argument("--fail-path", action="append", metavar="PREFIX",
                        help="paths --fail-status applies to (repeatable); default /clients/")
    parser.add_argument("--extra-gateway", action="append", metavar="URL",
                        help="gateway listed before this service's own in the entry document")
    parser.add_argument("--client-version", default="6.2.1", help="latest client version advertised")
    parser.add_argument("--catalogue-format", choices=("plans", "legacy"), default="plans",
                        help="plan catalogue answer: current 'plans' or the older 'brallenserviceList'")
    parser.add_argument("--download-url", default="", help="client download URL advertised")
    parser.add_argument("--app-key", default="507946")
    parser.add_argument("--sign-secret", default="mvbqtrewzpoiluyk7%&")
    parser.add_argument("--verbose", action="store_true", help="log every request to stderr")
    return parser.parse_args(argv)


def main(argv=None):
    options = parse_options(argv)
    Handler.service = Service(options)
    server = ThreadingHTTPServer(("127.0.0.1", options.port), Handler)
    server.daemon_threads = True

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print("demoservice listening on http://127.0.0.1:%d" % server.server_address[1], flush=True)
    server.serve_forever()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
