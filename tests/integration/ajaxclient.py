#!/usr/bin/env python3
"""A browser of the AJAX configurator over HTTPS, for the integration tests.

It logs in as the browser's script does (the session id comes in the login
page), runs the actions, polls, and reads every reply with a strict reader of
the object-literal text the front end evaluates: JSON plus unquoted keys and
single-quoted strings, nothing else. Replies are parsed, never evaluated.

    ajaxclient.py ADDRESS USER PASSWORD road [OTHER_SOURCE_ADDRESS]
    ajaxclient.py ADDRESS USER PASSWORD tree [PATH=VALUE...]
    ajaxclient.py ADDRESS USER PASSWORD readonly PATH...
    ajaxclient.py ADDRESS USER PASSWORD tool-start
    ajaxclient.py ADDRESS SESSION INSTANCE tool-stop
    ajaxclient.py ADDRESS USER PASSWORD push
    ajaxclient.py ADDRESS USER PASSWORD ping|traceroute OBJECT HOST
    ajaxclient.py ADDRESS USER PASSWORD hostile OBJECT
    ajaxclient.py ADDRESS USER PASSWORD show TOOL OBJECT
    ajaxclient.py ADDRESS USER PASSWORD capture|capture-push OBJECT MODE SECONDS [PCAPFILE [CIDR [IGNORELOCAL]]]
    ajaxclient.py ADDRESS USER PASSWORD capture-hostile OBJECT


    ajaxclient.py ADDRESS USER PASSWORD submit PATH NAME=VALUE...
    ajaxclient.py ADDRESS USER PASSWORD refused PATH NAME=VALUE...
    ajaxclient.py ADDRESS USER PASSWORD additem|insertitem PATH ITEM
    ajaxclient.py ADDRESS USER PASSWORD moveitemup|moveitemdown|moveitemtotop|moveitemtobottom PATH ITEM
    ajaxclient.py ADDRESS USER PASSWORD execute PATH VALUE
    ajaxclient.py ADDRESS USER PASSWORD deleteitem PATH...
    ajaxclient.py ADDRESS USER PASSWORD deletewhileadding LIST COLUMN NEWITEM PATH...
    ajaxclient.py ADDRESS USER PASSWORD grid LIST COLUMN
    ajaxclient.py ADDRESS USER PASSWORD multieditors PATH...
    ajaxclient.py ADDRESS USER PASSWORD session
    ajaxclient.py ADDRESS USER PASSWORD backup TOOL OBJECT FILEPASSWORD FILE
    ajaxclient.py ADDRESS USER PASSWORD restore TOOL OBJECT FILEPASSWORD FILE
    ajaxclient.py ADDRESS USER PASSWORD oversize TOOL OBJECT BYTES
    ajaxclient.py ADDRESS USER PASSWORD tools PATH...
    ajaxclient.py ADDRESS USER PASSWORD tools-refused PATH:TOOL...
    ajaxclient.py ADDRESS USER PASSWORD shell|shell-refused

"road" runs the login road and the refusals; "tree" walks the whole tree,
reads every node, form, read view and item grid (grids through json), and
checks that the form of each PATH shows VALUE for the property; "readonly"
checks that the user sees each PATH's form with every field read-only but
the permission boxes; "tool-start" starts the demonstration tool, reads its
first output lines from the poll and prints "SESSION INSTANCE"; "tool-stop"
closes that tool run; "push" reads tool output as the browser does with
polling off (MessageReader: pushed over the websocket, by poll when the
websocket is refused, again by push after the websocket was taken away);
"ping" and "traceroute" run the tool of OBJECT against HOST
until it ends and print its output lines (at least 3 replies from HOST, or
HOST as the first hop);
"capture" opens the capture tool of OBJECT (its form, the grid's column
description), starts a capture in MODE (0 live rows, 1 pcap download into
PCAPFILE, 2 both) and closes the tool after SECONDS, or once 3 rows came
when SECONDS is negative (IGNORELOCAL "0" keeps the appliance's own
traffic); the rows are checked cell by cell and printed as
"row NR SIZE PROTO SOURCE DESTINATION", the download ends with the tool
("capture-push" reads the rows from the websocket as a page does, none by poll);
"capture-hostile" sends filters and modes that must never start a capture;
"hostile" sends hosts that must never reach a program to ping and traceroute
and checks that no output area and no output comes; "show" prints the
heading and the output area of a table tool ("interfaceinfo", "arptable").
"submit" posts the values to PATH while a second session of the same user
watches PATH on the bus: the reply must succeed, the form must show every
value byte for byte, and the watcher must get "objectchanged" and read the
new values within 2 s. "refused" posts the values and expects a refusal; it
prints the reply. The item actions print their reply; "deleteitem" follows
the deletion's progress on the bus to its end and prints the result text;
"deletewhileadding" deletes the PATHs of LIST while a second browser adds
NEWITEM and asks to delete LIST's first item by name (refused while the
first deletion runs, or finding nothing left after it), and checks that the
grid's COLUMN then lists NEWITEM alone; "grid" prints the grid's COLUMN as a
JSON list;
"multieditors" prints the names of the fields marked mixed.
"session" prints a logged-in session id. "backup" runs a backup tool's form,
validation round and download as the browser does (an empty FILEPASSWORD
ticks the box for an unprotected file), writes FILE and prints the file name
the daemon gave; "restore" uploads FILE to a restore tool as a multipart form
and prints the reply's error text or its headings. "oversize" announces an
upload of BYTES, sends only the first 16 KiB of its file part (what the web
server reads before it hands a request on) and prints the status
the daemon answers with.
"tools" opens every tool of each PATH's Tools fieldset as its button does (the
start reply, its submit method, its form read strictly) and closes each run;
"tools-refused" asks each TOOL of PATH as a user who may not use it and
expects an error reply and no run; both print one line per tool.
"shell" opens the shell widget, starts its program (extra parameters naming
other programs must change nothing) and reads its 1000 lines in order and
the run closed, by push and then by poll with the websocket refused;
"shell-refused" expects the widget's refusal and prints its text.
Each exits 1 at the first fault. With AJAX_SECRETS set (texts, one a line),
every reply of every mode is also checked to contain none of them.
"""
import asyncio
import hashlib
import json
import http.client
import os
import re
import socket
import ssl
import sys
import threading
import time
import urllib.parse


class LiteralError(ValueError):
    pass


class LiteralReader:
    """Object literals: {key: value}, [values], 'text' or "text", numbers,
    true, false, null. Keys may be identifiers. Escapes: \\\\ \\/ \\" \\' \\r
    \\n \\t \\b \\f \\uXXXX \\xXX. No trailing commas, no comments, no code."""

    ESCAPES = {"\\": "\\", "/": "/", '"': '"', "'": "'", "r": "\r", "n": "\n", "t": "\t", "b": "\b", "f": "\f"}
    NUMBER = re.compile(r"-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?")
    IDENT = re.compile(r"[A-Za-z_$][A-Za-z0-9_$]*")

    def __init__(self, text):
        self.text = text
        self.pos = 0

    def fail(self, what):
        raise LiteralError("%s at %d: %r" % (what, self.pos, self.text[self.pos:self.pos + 40]))

    def skip(self):
        while self.pos < len(self.text) and self.text[self.pos] in " \t\r\n":
            self.pos += 1

    def peek(self):
        self.skip()
        return self.text[self.pos] if self.pos < len(self.text) else ""

    def expect(self, char):
        if self.peek() != char:
            self.fail("expected %r" % char)
        self.pos += 1

    def string(self):
        quote = self.text[self.pos]
        self.pos += 1
        out = []
        while True:
            if self.pos >= len(self.text):
                self.fail("unterminated string")
            c = self.text[self.pos]
            self.pos += 1
            if c == quote:
                return "".join(out)
            if c in "\r\n":
                self.fail("line break in string")
            if c != "\\":
                out.append(c)
                continue
            e = self.text[self.pos:self.pos + 1]
            self.pos += 1
            if e in self.ESCAPES:
                out.append(self.ESCAPES[e])
            elif e in ("u", "x"):
                width = 4 if e == "u" else 2
                digits = self.text[self.pos:self.pos + width]
                if not re.fullmatch(r"[0-9A-Fa-f]{%d}" % width, digits):
                    self.fail("bad \\%s escape" % e)
                out.append(chr(int(digits, 16)))
                self.pos += width
            else:
                self.fail("unknown escape")

    def value(self):
        c = self.peek()
        if c == "{":
            return self.obj()
        if c == "[":
            return self.array()
        if c in "'\"":
            return self.string()
        for word, result in (("true", True), ("false", False), ("null", None)):
            if self.text.startswith(word, self.pos):
                self.pos += len(word)
                return result
        m = self.NUMBER.match(self.text, self.pos)
        if not m or not m.group(0):
            self.fail("no value")
        self.pos = m.end()
        return float(m.group(0)) if (m.group(2) or m.group(3)) else int(m.group(0))

    def key(self):
        c = self.peek()
        if c in "'\"":
            return self.string()
        m = self.IDENT.match(self.text, self.pos)
        if not m:
            self.fail("no key")
        self.pos = m.end()
        return m.group(0)

    def obj(self):
        self.expect("{")
        result = {}
        if self.peek() == "}":
            self.pos += 1
            return result
        while True:
            k = self.key()
            if k in result:
                self.fail("repeated key %r" % k)
            self.expect(":")
            result[k] = self.value()
            if self.peek() == ",":
                self.pos += 1
                if self.peek() == "}":
                    self.fail("trailing comma")
                continue
            self.expect("}")
            return result

    def array(self):
        self.expect("[")
        result = []
        if self.peek() == "]":
            self.pos += 1
            return result
        while True:
            result.append(self.value())
            if self.peek() == ",":
                self.pos += 1
                if self.peek() == "]":
                    self.fail("trailing comma")
                continue
            self.expect("]")
            return result


def parse_literal(text):
    reader = LiteralReader(text)
    result = reader.value()
    reader.skip()
    if reader.pos != len(text):
        reader.fail("text after the value")
    return result


# AJAX_SECRETS: texts, one a line, that no reply of the daemon may contain
# (secrets the test set, checked on every request of any mode).
SECRETS = [line for line in os.environ.get("AJAX_SECRETS", "").split("\n") if line]


class AjaxClient:
    def __init__(self, address, port=443, source=None, timeout=20):
        self.address = address
        self.port = port
        self.source = source
        self.timeout = timeout
        self.session = ""
        self.context = ssl._create_unverified_context()

    def request(self, module, params, cookie=None, post=False):
        conn = http.client.HTTPSConnection(self.address, self.port, timeout=self.timeout, context=self.context,
                                           source_address=(self.source, 0) if self.source else None)
        headers = {"Cookie": "sessionid=" + cookie} if cookie else {}
        if post:
            # As the browser's form posts: the fields in a URL-encoded body.
            headers["Content-Type"] = "application/x-www-form-urlencoded; charset=UTF-8"
            body = urllib.parse.urlencode(list(params), encoding="utf-8", errors="surrogateescape")
            conn.request("POST", "/exec?module=" + module, body=body, headers=headers)
        else:
            conn.request("GET", "/exec?" + urllib.parse.urlencode([("module", module)] + list(params)),
                         headers=headers)
        reply = conn.getresponse()
        # Values are bytes: one that is no UTF-8 comes back as it was stored.
        body = reply.read().decode("utf-8", "surrogateescape")
        for secret in SECRETS:
            check(secret not in body, "a secret (%d characters) in the reply to %s %r" % (len(secret), module,
                                                                                        list(params)[:3]))
        result = (reply.status, reply.getheader("Content-Type") or "", body, reply.getheader("Set-Cookie") or "")
        conn.close()
        return result

    def action(self, name, pairs=(), post=False, **params):
        pairs = [("action", name)] + ([("sessionid", self.session)] if self.session else []) + list(pairs)
        pairs += [(k, v) for k, v in params.items()]
        status, ctype, body, _ = self.request("ajaxconfig", pairs, post=post)
        check(status == 200, "status %d for %s" % (status, name))
        check(ctype == "text/html; charset=UTF-8", "content type %r" % ctype)
        return body

    def parsed(self, name, pairs=(), post=False, **params):
        body = self.action(name, pairs, post, **params)
        try:
            return parse_literal(body)
        except LiteralError as error:
            fail("%s: malformed reply (%s): %r" % (name, error, body[:200]))

    def tool(self, name, **params):
        """The tool module's reply, parsed: (status, reply)."""
        return self._run("ajaxconfigtools", "tool", name, params)

    def widget(self, name, **params):
        """The widget module's reply, parsed: (status, reply)."""
        return self._run("ajaxwidgets", "Widget", name, params)

    def _run(self, module, key, name, params):
        pairs = [(key, name), ("sessionid", self.session)] + list(params.items())
        status, _, body, _ = self.request(module, pairs)
        if status != 200:
            return status, body
        try:
            return status, parse_literal(body)
        except LiteralError as error:
            fail("%s %s: malformed reply (%s): %r" % (key.lower(), name, error, body[:300]))

    def poll_fragments(self, instance, wanted, seconds):
        """Fragments of the instance from the "messages" poll, in order, until
        WANTED of them arrived or SECONDS passed."""
        fragments = []
        deadline = time.monotonic() + seconds
        while len(fragments) < wanted and time.monotonic() < deadline:
            reply = self.parsed("messages")
            check(reply["success"] is True, "messages %r" % reply)
            fragments += [m for m in reply["messages"] if m.get("instance") == instance]
        return fragments

    def login(self, user, password):
        status, _, page, cookie = self.request("ajaxconfig",
                                               [("action", "login"), ("username", user), ("password", password)])
        check(status == 200, "login status %d" % status)
        m = re.search(r"var CorvalinSessionId = '([^'\\]*)';", page)
        self.session = m.group(1) if m else ""
        if self.session:
            check("sessionid=" + self.session in cookie and "HttpOnly" in cookie and "Secure" in cookie,
                  "login cookie %r" % cookie)
        return page


class MessageReader:
    """The fragments of a session's instances as the browser's scripts get
    them with polling off: pushed over the session's one "ajaxmessages"
    websocket; while it cannot be opened (a proxy in the way) or after it was
    closed, from the "messages" poll, which holds what the websocket could not
    take, and the websocket is tried again with back-off (0.25 s doubling to
    4 s). Counts how each fragment came."""

    BACKOFF_FIRST = 0.25
    BACKOFF_LAST = 4.0

    def __init__(self, client, websocket_port=None):
        self.client = client
        self.port = websocket_port or client.port
        self.instances = set()
        self.fragments_seen = []
        self.pushed = 0
        self.polled = 0
        self.connects = 0
        self.lock = threading.Condition()
        self.stopping = False
        self.loop = asyncio.new_event_loop()
        self.socket = None
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        # As a page does: the websocket is opened (or found refused) before
        # anything that produces fragments starts.
        self.ready.wait(10)

    def attach(self, instance):
        with self.lock:
            self.instances.add(instance)
        if self.socket is not None:
            asyncio.run_coroutine_threadsafe(self._attach(self.socket, [instance]), self.loop)

    def fragments(self, instance, wanted, seconds):
        """Fragments of INSTANCE in order until WANTED arrived or SECONDS passed."""
        deadline = time.monotonic() + seconds
        with self.lock:
            while True:
                mine = [f for f in self.fragments_seen if f.get("instance") == instance]
                left = deadline - time.monotonic()
                if len(mine) >= wanted or left <= 0:
                    return mine
                self.lock.wait(left)

    def close(self):
        self.stopping = True
        self.thread.join(15)

    def _take(self, items, pushed):
        with self.lock:
            for item in items:
                if item.get("instance") in self.instances:
                    self.fragments_seen.append(item)
                    if pushed:
                        self.pushed += 1
                    else:
                        self.polled += 1
            self.lock.notify_all()

    async def _attach(self, ws, names):
        await ws.send(json.dumps({"module": "ajaxmessages", "action": "attachinstance", "instance": names}))

    def _poll(self):
        reply = self.client.parsed("messages")
        check(reply["success"] is True, "messages %r" % reply)
        self._take(reply["messages"], False)
        return len(reply["messages"])

    async def _push(self):
        import websockets
        ws = await websockets.connect("wss://%s:%d/?sessionid=%s" % (self.client.address, self.port, self.client.session),
                                      subprotocols=["ajaxmessages"], ssl=self.client.context, open_timeout=5,
                                      close_timeout=2)
        self.connects += 1
        with self.lock:
            names = sorted(self.instances)
        await self._attach(ws, names)
        self.socket = ws
        self.ready.set()
        if self.connects > 1:
            # Fragments made between the last poll and this websocket wait in
            # the poll: fetch them beside the pushed ones.
            self.loop.run_in_executor(None, self._poll)
        try:
            while not self.stopping:
                try:
                    text = await asyncio.wait_for(ws.recv(), 0.5)
                except asyncio.TimeoutError:
                    continue
                try:
                    self._take([parse_literal(text)], True)
                except LiteralError as error:
                    fail("malformed pushed fragment (%s): %r" % (error, text[:200]))
        finally:
            self.socket = None
            await ws.close()

    def _run(self):
        asyncio.set_event_loop(self.loop)
        backoff = self.BACKOFF_FIRST
        while not self.stopping:
            try:
                self.loop.run_until_complete(self._push())
                backoff = self.BACKOFF_FIRST
            except Exception:  # refused, reset or closed by the server
                pass
            self.ready.set()
            if self.stopping:
                break
            # What the websocket could not take waits in the poll; take it
            # before trying the websocket again.
            until = time.monotonic() + backoff
            self._poll()
            while time.monotonic() < until and not self.stopping:
                time.sleep(0.05)
            backoff = min(backoff * 2, self.BACKOFF_LAST)


def fail(text):
    print("FAIL: " + text, file=sys.stderr)
    sys.exit(1)


def check(condition, text):
    if not condition:
        fail(text)


INVALID = {"success": False, "data": [], "errormsg": "Invalid session ID"}


def timed(function):
    start = time.monotonic()
    result = function()
    return result, time.monotonic() - start


def road(address, user, password, other_source):
    client = AjaxClient(address)
    page, took = timed(lambda: client.login(user, "wrong-" + password))
    check(page == "" and client.session == "", "a wrong password logged in")
    # The wrong password's pause is at least a second; how much longer a loaded machine
    # takes says nothing, and that a good login never pauses is the unit tests' (their
    # clock is injected).
    check(took >= 1.0, "a wrong password was answered after %.2f s" % took)
    page = client.login(user, password)
    check(client.session != "", "no session id in the login page")
    check(page.startswith("<!DOCTYPE html>") and "app-main.js" in page, "login page %r" % page[:100])
    print("logged in")

    welcome = client.parsed("welcome")
    check(welcome["success"] is True and "Welcome to the" in welcome["welcomemsg"], "welcome %r" % welcome)
    header = client.parsed("infoheader", inspect="root")
    label = header["data"][1]["items"][0]["html"]
    check("Logged in as: " + user in label, "header %r" % label)
    description = client.parsed("description", inspect="ADMINRIGHTS")
    check(description["success"] is True, "description %r" % description)
    missing = client.parsed("description", inspect="NO.SUCH.OBJECT")
    check(missing == {"success": False, "errormsg": "This object does not exist"}, "missing object %r" % missing)
    print("welcome and header read")

    lines = client.parsed("loglines")
    check(lines["success"] is True and isinstance(lines["highestid"], int), "loglines %r" % lines)
    highest = lines["highestid"]
    # A line logged now (a second login) reaches the poll (within seconds even on a
    # loaded machine; how soon is the benchmarks').
    second = AjaxClient(address)
    second.login(user, password)
    deadline = time.monotonic() + 10.0
    seen = False
    while not seen and time.monotonic() < deadline:
        lines = client.parsed("loglines", fromid=str(highest + 1))
        seen = any("User logged in" in entry["Message"] for entry in lines["data"])
        if not seen:
            time.sleep(0.1)
    check(seen, "the new log line was not polled within 10 s")
    print("log line polled")

    messages, took = timed(lambda: client.parsed("messages"))
    check(messages["success"] is True and messages["msgcount"] == len(messages["messages"]), "messages %r" % messages)
    attached = client.parsed("attachinstance", instance="log")
    check(attached == {"success": True, "instanceids": ["LOG"]}, "attach %r" % attached)

    # The tool modules take the same session and refuse others.
    status, _, body, _ = client.request("ajaxconfigtools", [("tool", "nosuchtool"), ("sessionid", client.session)])
    check(status == 404 and "No such tool" in body, "tool module %d %r" % (status, body[:100]))
    status, _, body, _ = client.request("ajaxwidgets", [("Widget", "x")], cookie="0" * 36)
    check(status == 401 and "use this Widget" in body, "widget module %d" % status)

    # Guessed, other-address and logged-out ids are refused, after the delay.
    guessed = AjaxClient(address)
    guessed.session = "A" * len(client.session)
    reply, took = timed(lambda: guessed.parsed("welcome"))
    check(reply == INVALID and took >= 1.0, "guessed id: %r after %.2f s" % (reply, took))
    if other_source:
        stolen = AjaxClient(address, source=other_source)
        stolen.session = client.session
        check(stolen.parsed("welcome") == INVALID, "a session id worked from another address")
    check(client.parsed("logout") == {"success": True, "data": []}, "logout")
    check(client.parsed("welcome") == INVALID, "the session lived on after logout")
    print("refusals checked")


# The tree walk is bounded: an appliance's tree has a few hundred objects.
MAX_NODES = 2000
MAX_DEPTH = 12
TEXT_EDITORS = {"textfield", "textareafield", "htmleditor", "numberfield", "checkboxfield", "combobox",
                "fieldcontainer"}


def fieldsets(form):
    return {fieldset["title"]: fieldset["items"] for fieldset in form["data"]}


def editor_fields(items):
    """The named fields of a fieldset, a password's container by its field."""
    fields = {}
    for item in items:
        field = item["items"][0] if item.get("xtype") == "fieldcontainer" else item
        check("name" in field, "a field without a name: %r" % item)
        check(field["name"] not in fields, "field %r twice" % field["name"])
        fields[field["name"]] = field
    return fields


def check_form(client, path):
    form = client.parsed("editors", inspect=path or "root")
    check(form.get("success") is True, "form of %r: %r" % (path, form))
    sets = fieldsets(form)
    for item in sets.get("Properties", []):
        check(item.get("xtype") in TEXT_EDITORS, "editor kind %r in %r" % (item.get("xtype"), path))
        check(item.get("anchor") == "100%" or item.get("xtype") == "fieldcontainer", "editor end in %r" % path)
    for box in sets.get("Permissions", []):
        check(box.get("multiSelect") is True and isinstance(box.get("value"), list), "permission box %r" % box)
    for button in sets.get("Functions", []):
        check(button.get("vfunction") is True and button["vfunctionpath"].startswith(path), "function %r" % button)
    status = client.parsed("status", inspect=path or "root")
    check(status.get("success") is True and (status.get("nostatus") is True or "data" in status),
          "read view of %r: %r" % (path, status))
    return sets


def walk(client):
    """Every node the user may read, breadth first; the number of forms read."""
    pending = [("", 0)]
    seen = 0
    kinds = set()
    while pending:
        path, depth = pending.pop(0)
        reply = client.parsed("list", inspect=path or "root")
        check(reply.get("success") is True, "list of %r: %r" % (path, reply))
        for node in reply["data"]:
            seen += 1
            check(seen <= MAX_NODES, "more than %d nodes" % MAX_NODES)
            node_id = node["id"]
            for key in ("text", "cname", "addmsg"):
                check(isinstance(node.get(key), str), "node %r has no %s" % (node_id, key))
            for key in ("leaf", "canadd", "caninsert", "candel"):
                check(isinstance(node.get(key), bool), "node %r has no %s" % (node_id, key))
            # One node and form per kind of object keeps the walk short.
            if node["cname"] not in kinds:
                kinds.add(node["cname"])
                item = client.parsed("treeitem", inspect=node_id)
                check(item.get("id") == node_id and item.get("cname") == node["cname"], "treeitem %r" % item)
                check_form(client, node_id)
            if re.search(r" \(\d+\)$", node["text"]) and not node["text"].endswith(" (0)"):
                grid = json.loads(client.action("itemlist", inspect=node_id))
                check(grid["success"] is True and grid["metaData"]["root"] == "rows", "grid of %r" % node_id)
                check(len(grid["rows"]) <= grid["totalCount"], "grid rows of %r" % node_id)
            if not node["leaf"] and depth < MAX_DEPTH:
                pending.append((node_id, depth + 1))
    return seen, kinds


def tree(address, user, password, expected):
    client = AjaxClient(address)
    client.login(user, password)
    check(client.session != "", "no session")
    seen, kinds = walk(client)
    print("walked %d nodes, %d kinds of form" % (seen, len(kinds)))
    for pair in expected:
        path, _, value = pair.partition("=")
        parent, _, name = path.rpartition(".")
        fields = editor_fields(check_form(client, parent).get("Properties", []))
        check(name in fields, "no field %s in the form of %s" % (name, parent))
        check(fields[name].get("value") == value, "%s shows %r, not %r" % (path, fields[name].get("value"), value))
    missing = client.parsed("treeitem", inspect="NO.SUCH." + "X." * 400 + "Y")
    check(missing == {"success": False, "errormsg": "This object does not exist"}, "long path %r" % missing)
    print("values match")


def readonly(address, user, password, paths):
    client = AjaxClient(address)
    client.login(user, password)
    check(client.session != "", "no session")
    for path in paths:
        sets = check_form(client, path)
        check("Properties" in sets, "no properties in %s" % path)
        for name, field in editor_fields(sets["Properties"]).items():
            check(field.get("readOnly") is True, "%s.%s is editable for %s" % (path, name, user))
        for box in sets.get("Permissions", []):
            check("readOnly" not in box, "a permission box is read-only")
    print("read-only forms")


def components(items):
    """Every component of a form's item tree, depth first."""
    for item in items:
        yield item
        yield from components(item.get("items", []))


def tool_start(address, user, password):
    client = AjaxClient(address)
    client.login(user, password)
    check(client.session != "", "login failed")
    # Names are exact, and unknown names are not tools.
    for name in ("Dummy", "nosuchtool"):
        status, body = client.tool(name)
        check(status == 404 and "No such tool" in body, "tool %r: %d %r" % (name, status, body))
    status, reply = client.tool("gmap", sourceobject="NO.SUCH.OBJECT")
    check(reply == {"success": False, "errormsg": "Illegal source object"}, "gmap on nothing: %r" % (reply,))

    # The first request: the tool's form and a new instance.
    status, reply = client.tool("dummy")
    check(status == 200 and reply["success"] is True and reply["vtoolfinished"] is False, "start %r" % (reply,))
    instance = reply["vtoolinstanceid"]
    check(re.fullmatch(r"TMP[0-9]+", instance), "instance %r" % instance)
    check(reply["vtoolname"] == "dummy" and reply["vtoolsubmitmethod"] == "ajax", "start reply %r" % reply)
    form = reply["data"][0]
    check(form["xtype"] == "form" and form["itemId"] == "ToolForm", "form %r" % form)
    names = [c.get("name") for c in components(form["items"]) if c.get("name")]
    check(names == ["host"], "the form's fields %r" % names)

    # The submit names the run again and starts the work; output follows by poll.
    # Quotes and backslashes come back whole (markup never reaches a tool: the
    # server filters it out of parameters).
    host = "it's \"q\" \\ end"
    status, reply = client.tool("dummy", instanceid=instance, host=host)
    check(reply["vtoolinstanceid"] == instance, "the run's instance changed: %r" % reply)
    areas = [c for c in components(reply["data"][0]["items"]) if c.get("itemId") == "output"]
    check(areas and areas[0]["value"] == "Hier kommt die Ausgabe hin " + host, "output area %r" % areas)
    started = time.monotonic()
    fragments = client.poll_fragments(instance, 1, 1.0)
    check(fragments and fragments[0].get("ol") == "wurst 0",
          "no output within 1 s (%.2f s): %r" % (time.monotonic() - started, fragments))
    # The next lines follow in order, one a second.
    fragments += client.poll_fragments(instance, 2, 3.0)
    check([f.get("ol") for f in fragments[:3]] == ["wurst 0", "wurst 1", "wurst 2"], "lines %r" % fragments)

    # Another session cannot listen to this run.
    other = AjaxClient(address)
    other.login(user, password)
    status, reply = other.tool("dummy", instanceid=instance)
    check(reply == {"success": False, "errormsg": "Invalid instance id"}, "another session's run %r" % (reply,))
    print(client.session, instance)


def tool_stop(address, session, instance):
    client = AjaxClient(address)
    client.session = session
    reply = client.parsed("destroyinstance", instance=instance)
    check(reply.get("success") is True, "destroyinstance %r" % reply)
    print("stopped")


def dummy_run(client, reader):
    """Starts the demonstration tool and returns its instance, attached to READER."""
    status, reply = client.tool("dummy")
    check(status == 200 and reply["success"] is True, "start %r" % (reply,))
    instance = reply["vtoolinstanceid"]
    reader.attach(instance)
    status, reply = client.tool("dummy", instanceid=instance, host="push")
    check(status == 200 and reply["vtoolinstanceid"] == instance, "submit %r" % (reply,))
    return instance


def numbered(fragments):
    """The numbers of the "wurst N" lines, in the order they came."""
    return [int(f["ol"].split()[1]) for f in fragments if f.get("ol", "").startswith("wurst ")]


def push(address, user, password):
    # With polling off: the tool's lines come by push, in order.
    client = AjaxClient(address)
    client.login(user, password)
    check(client.session != "", "login failed")
    reader = MessageReader(client)
    instance = dummy_run(client, reader)
    started = time.monotonic()
    first = reader.fragments(instance, 1, 5.0)
    check(first, "no line within 5 s")
    print("first line %.0f ms after the submit's reply" % ((time.monotonic() - started) * 1000))
    lines = numbered(reader.fragments(instance, 3, 6.0))
    check(lines[:3] == [0, 1, 2], "pushed lines %r" % lines)
    check(reader.pushed >= 3 and reader.polled == 0, "pushed %d, polled %d" % (reader.pushed, reader.polled))
    print("pushed in order")

    # The session's websocket taken by another one (a second tab): what the
    # session produces meanwhile goes to the newer one; the reader gets the
    # rest from the poll, then opens its websocket again (taking the session
    # back): between the two not one line is lost or doubled (around the
    # reconnect, polled and pushed lines may come in either order).
    taken = []

    async def take_over():
        import websockets
        async with websockets.connect("wss://%s/?sessionid=%s" % (address, client.session),
                                      subprotocols=["ajaxmessages"], ssl=client.context, open_timeout=5) as ws:
            await ws.send(json.dumps({"module": "ajaxmessages", "action": "attachinstance", "instance": [instance]}))
            deadline = time.monotonic() + 2.5
            try:
                while time.monotonic() < deadline:
                    try:
                        taken.append(parse_literal(await asyncio.wait_for(ws.recv(), deadline - time.monotonic())))
                    except asyncio.TimeoutError:
                        break
            except websockets.exceptions.ConnectionClosed:
                pass
    connects = reader.connects
    asyncio.run(take_over())
    seen = len(reader.fragments(instance, 0, 0))
    lines = numbered(reader.fragments(instance, seen + 3, 12.0))
    both = sorted(lines + numbered(f for f in taken if f.get("instance") == instance))
    check(both == list(range(len(both))) and len(lines) >= seen + 3,
          "lines across the take-over: reader %r, other tab %r" % (lines, numbered(taken)))
    check(reader.connects > connects, "the reader never opened its websocket again")
    print("no line lost across the take-over (%d polled, %d to the other tab)" % (reader.polled, len(taken)))
    reader.close()

    # The websocket refused (nothing listens where it is opened): the same
    # lines, in the same order, by poll.
    other = AjaxClient(address)
    other.login(user, password)
    closed = socket.socket()
    closed.bind((address, 0))
    port = closed.getsockname()[1]
    closed.close()
    fallback = MessageReader(other, websocket_port=port)
    instance = dummy_run(other, fallback)
    lines = numbered(fallback.fragments(instance, 3, 8.0))
    check(lines[:3] == [0, 1, 2], "polled lines %r" % lines)
    check(fallback.pushed == 0 and fallback.polled >= 3, "pushed %d, polled %d" % (fallback.pushed, fallback.polled))
    print("polled in order when the websocket is refused")
    fallback.close()


def run_network_tool(client, tool, path, **params):
    """The tool's form (a new run), then the submit; (instance, reply)."""
    status, reply = client.tool(tool, sourceobject=path)
    check(status == 200 and reply.get("success") is True, "%s start %r" % (tool, reply))
    instance = reply["vtoolinstanceid"]
    names = [c.get("name") for c in components(reply["data"][0]["items"]) if c.get("name")]
    expected = {"ping": ["hostname", "pingcount", "databytes"],
                "traceroute": ["hostname", "useicmp", "useicmp", "numerical"]}[tool]
    check(names == expected, "%s form fields %r" % (tool, names))
    status, reply = client.tool(tool, sourceobject=path, instanceid=instance, **params)
    check(status == 200 and reply.get("success") is True, "%s submit %r" % (tool, reply))
    check(reply["vtoolinstanceid"] == instance, "the run's instance changed: %r" % reply)
    return instance, reply


def output_areas(reply):
    return [c for c in components(reply["data"][0]["items"]) if c.get("itemId") == "output"]


def network_run(address, user, password, tool, path, host):
    """Runs TOOL against HOST until its instance closes; its output lines."""
    client = AjaxClient(address)
    client.login(user, password)
    check(client.session != "", "login failed")
    params = {"ping": {"pingcount": "3", "databytes": "56"}, "traceroute": {"useicmp": "1", "numerical": "1"}}[tool]
    instance, reply = run_network_tool(client, tool, path, hostname=host, **params)
    check(len(output_areas(reply)) == 1, "no output area: %r" % reply)
    text = ""
    closed = False
    deadline = time.monotonic() + 60
    while not closed and time.monotonic() < deadline:
        for fragment in client.poll_fragments(instance, 1, 1.0):
            text += fragment.get("o", "") + (fragment["ol"] + "\n" if "ol" in fragment else "")
            closed = closed or fragment.get("closed") is True
    check(closed, "the run did not end: %r" % text)
    for line in text.splitlines():
        print(line)
    if tool == "ping":
        replies = re.findall(r"bytes from " + re.escape(host) + r": icmp_seq=\d+", text)
        check(len(replies) >= 3, "replies from %s: %r" % (host, text))
    else:
        check(re.search(r"^ *1  " + re.escape(host) + " ", text, re.M), "no hop at %s: %r" % (host, text))


def instance_text(client, instance, seconds):
    """The instance's pushed text until it closes (lines end in a newline)."""
    text = ""
    closed = False
    deadline = time.monotonic() + seconds
    while not closed and time.monotonic() < deadline:
        for fragment in client.poll_fragments(instance, 1, 1.0):
            text += fragment.get("o", "") + (fragment["ol"] + "\n" if "ol" in fragment else "")
            closed = closed or fragment.get("closed") is True
    check(closed, "the run did not end: %r" % text)
    return text


def download(address, user, password, path, url, sha256):
    """The download test of PATH from URL: measured (its lines printed, at least one
    second of marks and the summary), then relayed to this client (the body must have
    the SHA-256 given)."""
    client = AjaxClient(address)
    client.login(user, password)
    check(client.session != "", "login failed")
    status, reply = client.tool("downloadtest", sourceobject=path)
    check(status == 200 and reply.get("success") is True, "downloadtest start %r" % reply)
    instance = reply["vtoolinstanceid"]
    status, reply = client.tool("downloadtest", sourceobject=path, instanceid=instance, method="url", url=url,
                                download="0")
    check(status == 200 and reply.get("success") is True, "downloadtest submit %r" % reply)
    check(len(output_areas(reply)) == 1, "no output area: %r" % reply)
    text = instance_text(client, instance, 120)
    for line in text.splitlines():
        print(line)
    check(re.search(r"^\[[O. ]{20}\] [0-9.]+ [KMG]Bit/s", text, re.M), "no line of marks: %r" % text)
    check(re.search(r"^Download finished:\n[0-9]+ ms [0-9.]+ [KMG]B [0-9.]+ [KMG]Bit/s\n", text, re.M),
          "no summary: %r" % text)
    # The relay: a new instance listens to its lines while this request gets the file.
    status, reply = client.tool("downloadtest", sourceobject=path)
    instance = reply["vtoolinstanceid"]
    pairs = [("tool", "downloadtest"), ("sessionid", client.session), ("sourceobject", path),
             ("instanceid", instance), ("method", "url"), ("url", url), ("download", "1")]
    conn = http.client.HTTPSConnection(client.address, client.port, timeout=120, context=client.context)
    conn.request("GET", "/exec?" + urllib.parse.urlencode([("module", "ajaxconfigtools")] + pairs))
    response = conn.getresponse()
    body = response.read()
    conn.close()
    check(response.status == 200, "relay status %d" % response.status)
    check("testdownload" in (response.getheader("Content-Disposition") or ""),
          "relay head %r, body %r" % (response.getheaders(), body[:300]))
    check(hashlib.sha256(body).hexdigest() == sha256, "the relayed file differs (%d bytes)" % len(body))
    print("relayed %d bytes" % len(body))


def show(address, user, password, tool, path):
    """A table tool's one reply: its output area's text, as it is."""
    client = AjaxClient(address)
    client.login(user, password)
    check(client.session != "", "login failed")
    status, reply = client.tool(tool, sourceobject=path)
    check(status == 200 and reply.get("success") is True, "%s: %r" % (tool, reply))
    check(reply["vtoolfinished"] is True and reply["vtoolsubmitmethod"] == "refresh", "%s start %r" % (tool, reply))
    labels = [c.get("html") for c in components(reply["data"][0]["items"]) if c.get("xtype") == "label"]
    print(labels[0] if labels else "")
    areas = output_areas(reply)
    check(len(areas) == 1, "%s output area %r" % (tool, reply))
    for line in areas[0]["value"].splitlines():
        print(line)


CAPTURE_FIELDS = [("Size", "integer"), ("Seg", "integer"), ("Proto", "string"), ("SIP", "string"),
                  ("SPort", "integer"), ("DIP", "string"), ("DPort", "integer"), ("Extra", "string"),
                  ("PHex", "string"), ("PASCII", "string"), ("Nr", "integer"), ("Time", "string")]


def capture_form(client, path):
    """The capture tool's form (a new run): its instance."""
    status, reply = client.tool("capture", sourceobject=path)
    check(status == 200 and reply.get("success") is True, "capture form %r" % (reply,))
    check(reply["vtoolsubmitmethod"] == "startstop" and reply["vtoolfinished"] is False, "start %r" % reply)
    names = [c.get("name") for c in components(reply["data"][0]["items"]) if c.get("name")]
    check(names[-3:] == ["ignorelocaltraffic", "cidr", "snaplen"] and set(names[:-3]) == {"download"},
          "capture form fields %r" % names)
    return reply["vtoolinstanceid"]


def grid_cell(text):
    """A grid cell as the browser's grid shows it: its text is escaped once
    more inside the JSON string."""
    return re.sub(r"\\(.)", lambda m: {"r": "\r", "n": "\n"}.get(m.group(1), m.group(1)), text)


def check_capture_row(cells, number):
    check(isinstance(cells, list) and len(cells) == 12, "row of %r" % (cells,))
    size, seg, proto, sip, sport, dip, dport, extra, phex, pascii, nr, stamp = cells
    check(size.isdigit() and int(size) >= 20 and seg.isdigit(), "size/segment %r" % (cells,))
    check(proto != "" and sip != "" and dip != "", "protocol and addresses %r" % (cells,))
    for port in (sport, dport):
        check(port == "" or (port.isdigit() and int(port) < 65536), "port %r" % (cells,))
    check(proto not in ("TCP", "UDP") or (sport != "" and dport != ""), "ports of %r" % (cells,))
    check(proto not in ("ICMP", "UDP") or re.fullmatch(r"DataLen=\d+", extra), "extra %r" % (cells,))
    check(re.fullmatch(r"([0-9A-F]{2}( |\r\n| \r\n))*[0-9A-F]{2}|", phex), "hex %r" % (phex,))
    check(len(pascii.replace("\r\n", "")) == len(re.findall(r"[0-9A-F]{2}", phex)), "ascii %r" % (cells,))
    check(nr == str(number), "running number %r, expected %d" % (nr, number))
    check(re.fullmatch(r"\d+\.\d{3}", stamp), "time %r" % (stamp,))


def capture(address, user, password, path, mode, seconds, pcap=None, cidr="", ignore_local="1", push=False):
    """One capture of PATH in MODE, closed after SECONDS (or 3 rows); the rows by poll, or with
    PUSH over the websocket as a page reads them (none may come by poll then)."""
    client = logged_in(address, user, password)
    instance = capture_form(client, path)
    reader = None
    if push:
        reader = MessageReader(client)
        reader.attach(instance)
    status, _, body, _ = client.request("ajaxconfigtools", [("tool", "capture"), ("sessionid", client.session),
                                                            ("sourceobject", path), ("instanceid", instance),
                                                            ("mode", "griddata")])
    grid = json.loads(body)
    check(status == 200 and grid["success"] is True and grid["metaData"]["root"] == "rows", "griddata %r" % body)
    check([(f["name"], f["type"]) for f in grid["metaData"]["fields"]] == CAPTURE_FIELDS, "fields %r" % grid)
    check(len(grid["metaData"]["columns"]) == 12 and grid["rows"] == [], "columns %r" % grid)

    params = [("tool", "capture"), ("sessionid", client.session), ("sourceobject", path),
              ("instanceid", instance), ("download", mode), ("snaplen", "64"), ("cidr", cidr),
              ("ignorelocaltraffic", ignore_local)]
    result = {}

    def stream():
        # The capture's own request: it lasts until the tool is closed.
        conn = http.client.HTTPSConnection(address, 443, timeout=60, context=client.context)
        conn.request("GET", "/exec?" + urllib.parse.urlencode([("module", "ajaxconfigtools")] + params))
        reply = conn.getresponse()
        result["status"] = reply.status
        result["type"] = reply.getheader("Content-Type") or ""
        result["disposition"] = reply.getheader("Content-Disposition") or ""
        data = reply.read()
        if pcap:
            with open(pcap, "wb") as out:
                out.write(data)
        result["bytes"] = len(data)
        conn.close()

    thread = threading.Thread(target=stream, daemon=True)
    thread.start()
    rows = []
    live = mode in ("0", "2")
    deadline = time.monotonic() + (abs(seconds) if seconds else 10)
    taken = 0
    try:
        while time.monotonic() < deadline and not (seconds < 0 and len(rows) >= 3):
            if reader:
                fragments = reader.fragments(instance, taken + 1, 0.5)[taken:]
                taken += len(fragments)
            else:
                fragments = client.poll_fragments(instance, 1, 0.5)
            for fragment in fragments:
                check("closed" not in fragment, "the capture ended by itself: %r" % fragment)
                if "og" in fragment:
                    cells = [grid_cell(c) for c in fragment["og"]]
                    check_capture_row(cells, len(rows))
                    rows.append(cells)
    finally:
        # Closing the tool ends the capture, also when a check failed.
        reply = client.parsed("destroyinstance", instance=instance)
    check(reply.get("success") is True, "destroyinstance %r" % reply)
    check(not live or len(rows) >= 1, "no rows within %s s" % seconds)
    if reader:
        check(reader.pushed >= len(rows) and reader.polled == 0, "pushed %d, polled %d" % (reader.pushed, reader.polled))
        reader.close()
        print("rows by push")
    for cells in rows:
        print("row", cells[10], cells[0], cells[2], cells[3], cells[5])
    thread.join(30)
    check(not thread.is_alive(), "the capture did not end with its tool")
    check(result.get("status") == 200, "capture request %r" % result)
    if mode in ("1", "2"):
        check(result["type"] == "application/vnd.tcpdump.pcap", "download type %r" % result)
        check(re.search(r'filename="[^"]*_\d{4}-\d\d-\d\d_\d{6}\.pcap"', result["disposition"]),
              "file name %r" % result)
        check(result["bytes"] >= 24, "download of %d bytes" % result["bytes"])
    print("captured", len(rows), "rows", result["bytes"], "bytes")


CAPTURE_HOSTILE = [("0", "10.0.0.0/33"), ("0", "; reboot"), ("1", "$(reboot)"), ("2", "10.0.0.0/8 -w /x"),
                   ("2", "-w/tmp/x"), ("0", "10.0.0.1"), ("5", ""), ("-1", ""), ("0 ", ""), ("1;id", "")]


def capture_hostile(address, user, password, path):
    """Filters and modes that start no capture: each gets the form again at once."""
    client = logged_in(address, user, password)
    for mode, cidr in CAPTURE_HOSTILE:
        instance = capture_form(client, path)
        started = time.monotonic()
        status, reply = client.tool("capture", sourceobject=path, instanceid=instance, download=mode, cidr=cidr)
        check(status == 200 and reply.get("success") is True, "%r %r: %r" % (mode, cidr, reply))
        check(reply["vtoolname"] == "capture" and time.monotonic() - started < 10, "%r %r: %r" % (mode, cidr, reply))
        texts = [c.get("html", "") for c in components(reply["data"][0]["items"]) if c.get("xtype") == "label"]
        if mode in ("0", "1", "2"):
            check(any("Invalid CIDR subnet" in t for t in texts), "%r %r: no error line %r" % (mode, cidr, texts))
        check(client.poll_fragments(instance, 1, 0.3) == [], "%r %r pushed" % (mode, cidr))
    status, reply = client.tool("capture", sourceobject="LANSETTINGS;id", download="0")
    check(reply == {"success": False, "errormsg": "Illegal source object"}, "hostile object %r" % (reply,))
    print("refused", len(CAPTURE_HOSTILE) + 1)


HOSTILE = ["-f", "--help", "-c1", "a b", "x;reboot", "$(reboot)", "`reboot`", "'q'", "\"q\"", "a\nb", "a|b",
           "x&y", "a" * 254, "10.0.0.1 -f"]


def hostile(address, user, password, path):
    client = AjaxClient(address)
    client.login(user, password)
    check(client.session != "", "login failed")
    for tool in ("ping", "traceroute"):
        for host in HOSTILE:
            instance, reply = run_network_tool(client, tool, path, hostname=host)
            check(output_areas(reply) == [], "%s ran for %r: %r" % (tool, host, reply))
            labels = [c.get("html") for c in components(reply["data"][0]["items"]) if c.get("xtype") == "label"]
            check("<h2>Result</h2>" not in labels, "%s showed a result for %r" % (tool, host))
            fragments = client.poll_fragments(instance, 1, 0.3)
            check(fragments == [], "%s pushed for %r: %r" % (tool, host, fragments))
    print("refused", len(HOSTILE) * 2)


def logged_in(address, user, password):
    client = AjaxClient(address)
    client.login(user, password)
    check(client.session != "", "login of %s failed" % user)
    return client


def value_pairs(assignments):
    pairs = []
    for assignment in assignments:
        name, sep, value = assignment.partition("=")
        check(sep == "=", "not NAME=VALUE: %r" % assignment)
        pairs.append((name, value))
    return pairs


def form_values(client, path):
    form = client.parsed("editors", inspect=path)
    check(form.get("success") is True, "form of %s: %r" % (path, form))
    return {name: field.get("value") for name, field in editor_fields(fieldsets(form).get("Properties", [])).items()}


def wait_for_change(watcher, path, seconds):
    """Seconds until the watcher's poll brought "objectchanged" for PATH; None
    when it did not come in time."""
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        reply = watcher.parsed("messages")
        check(reply["success"] is True, "messages %r" % reply)
        if any(m.get("instance") == path and m.get("objectchanged") is True for m in reply["messages"]):
            return time.monotonic() - start
    return None


def submit(address, user, password, path, assignments):
    pairs = value_pairs(assignments)
    client = logged_in(address, user, password)
    watcher = logged_in(address, user, password)
    watcher.parsed("loglines")
    check(watcher.parsed("attachinstance", instance=path)["success"] is True, "attach %s" % path)
    reply = client.parsed("submit", [("inspect", path)] + pairs, post=True)
    check(reply == {"success": True, "errormsg": ""}, "submit %r" % reply)
    expected = {name.upper(): value for name, value in pairs}
    shown = form_values(client, path)
    for name, value in expected.items():
        check(shown.get(name) == value, "%s.%s shows %r, not %r" % (path, name, shown.get(name), value))
    took = wait_for_change(watcher, path.upper(), 10.0)
    check(took is not None, "the watching session got no objectchanged for %s within 10 s" % path)
    seen = form_values(watcher, path)
    check(all(seen.get(name) == value for name, value in expected.items()), "the watcher reads %r" % seen)
    print("submitted; the watcher saw the change after %.2f s" % took)


def refused(address, user, password, path, assignments):
    client = logged_in(address, user, password)
    reply = client.parsed("submit", [("inspect", path)] + value_pairs(assignments), post=True)
    check(reply.get("success") is False and reply.get("errormsg"), "not refused: %r" % reply)
    print(json.dumps(reply, sort_keys=True))


def item_action(address, user, password, action, path, item):
    client = logged_in(address, user, password)
    print(json.dumps(client.parsed(action, inspect=path, item=item), sort_keys=True))


def execute(address, user, password, path, value):
    client = logged_in(address, user, password)
    print(json.dumps(client.parsed("execute", inspect=path, functionvalue=value), sort_keys=True))


def follow_deletion(client, collection, skip=()):
    """The "delprogress" values and the "delprogressdone" text of a deletion
    the client started, read from its polls (after "attachinstance"); an end
    text in SKIP is another deletion's end on the same instance, passed over
    with the progress before it."""
    progress = []
    done = None
    deadline = time.monotonic() + 60
    while done is None and time.monotonic() < deadline:
        for message in client.parsed("messages")["messages"]:
            if message.get("instance") != collection or done is not None:
                continue
            if "delprogress" in message:
                progress.append(message["delprogress"])
            if "delprogressdone" in message:
                if message["delprogressdone"] in skip:
                    progress = []
                else:
                    done = message["delprogressdone"]
    check(done is not None, "the deletion did not end within 60 s (progress %r)" % progress[-5:])
    check(progress and progress[0] == 0 and progress[-1] == 100 and progress == sorted(progress),
          "progress %r" % progress[:10])
    return progress, done


def start_deletion(client, paths):
    """The reply to "deleteitem" of PATHS, with the client attached to the
    list's bus instance first; and that instance's name."""
    collection = paths[0].rpartition(".")[0].upper()
    client.parsed("loglines")
    check(client.parsed("attachinstance", instance=collection)["success"] is True, "attach %s" % collection)
    return client.parsed("deleteitem", [("inspect", p) for p in paths], post=len(paths) > 20), collection


def delete_items(address, user, password, paths):
    client = logged_in(address, user, password)
    reply, collection = start_deletion(client, paths)
    if reply.get("success") is not True:
        print(json.dumps(reply, sort_keys=True))
        return
    progress, done = follow_deletion(client, collection)
    print("progress %d steps to 100; %s" % (len(progress), done))


def grid_names(client, collection, column):
    grid = json.loads(client.action("itemlist", inspect=collection))
    return [row[column] for row in grid["rows"]]


def delete_while_adding(address, user, password, collection, column, added, paths):
    """One browser deletes PATHS of COLLECTION while a second adds ADDED and
    then asks to delete the first path's item by name: the add lands, the
    second deletion is refused with its text or (once the first has ended)
    finds nothing left to delete, and the list holds ADDED alone."""
    deleter = logged_in(address, user, password)
    adder = logged_in(address, user, password)
    first = grid_names(deleter, collection, column)[0]
    reply, instance = start_deletion(deleter, paths)
    check(reply.get("success") is True, "the deletion was not started: %r" % reply)
    added_reply = adder.parsed("additem", inspect=collection, item=added)
    check(added_reply.get("success") is True, "the add during the deletion: %r" % added_reply)
    second, _ = start_deletion(adder, [collection + "." + first])
    if second.get("success") is True:
        _, second_done = follow_deletion(adder, instance, skip=("Deleted %d item(s)" % len(paths),))
        check(second_done == "This item does not exist. ", "the second deletion: %r" % second_done)
        outcome = "ran after the first: nothing left"
    else:
        check(second.get("errormsg") == "Items of this list are being deleted already; try again when that "
              "has finished", "the second deletion's refusal: %r" % second)
        outcome = "refused while the first ran"
    progress, done = follow_deletion(deleter, instance)
    check(done == "Deleted %d item(s)" % len(paths), "the deletion's result: %r" % done)
    left = grid_names(deleter, collection, column)
    check(left == [added], "the list holds %r" % left)
    print("deleted %d in %d steps; added %s; second deletion %s" % (len(paths), len(progress), added, outcome))


def multieditors(address, user, password, paths):
    client = logged_in(address, user, password)
    form = client.parsed("multieditors", [("inspect", p) for p in paths])
    check(form.get("success") is True, "multieditors %r" % form)
    check(form["data"][0].get("xtype") == "label", "no heading in %r" % form["data"][0])
    mixed = [field["name"] for field in components(form["data"][1:]) if field.get("cls") == "v-form-mixed"]
    print("mixed: " + " ".join(mixed))


SUBMIT_METHODS = {"ajax", "standard", "fileupload", "refresh", "startstop", "none"}


def tool_buttons(client, path):
    """The buttons of the Tools fieldset of PATH's form: [(tool name, path)]."""
    buttons = []
    for button in check_form(client, path).get("Tools", []):
        check(button.get("xtype") == "button" and button.get("vtool") is True, "tool button %r" % button)
        check(button.get("vtoolpath") == path, "button %r names another object than %r" % (button, path))
        check(isinstance(button.get("text"), str) and button["text"], "tool button without a caption %r" % button)
        buttons.append((button["vtoolname"], button["vtoolpath"]))
    return buttons


def tools(address, user, password, paths):
    """Opens every tool of each PATH's Tools fieldset as its button does and closes it again:
    the start reply names the tool, the object and a submit method the front end knows, its
    form reads strictly; prints "PATH TOOL METHOD" per tool."""
    client = logged_in(address, user, password)
    for path in paths:
        buttons = tool_buttons(client, path)
        check(buttons, "no Tools fieldset in the form of %r" % path)
        for name, source in buttons:
            status, reply = client.tool(name, sourceobject=source)
            check(status == 200 and reply.get("success") is True, "%s of %s: %d %r" % (name, path, status, reply))
            check(reply["vtoolname"] == name and reply["vtoolpath"] == path, "start reply %r" % reply)
            check(reply["vtoolsubmitmethod"] in SUBMIT_METHODS, "submit method %r" % reply["vtoolsubmitmethod"])
            check(isinstance(reply["vtoolfinished"], bool) and reply["vtoolvisiblename"], "start reply %r" % reply)
            check(re.fullmatch(r"TMP[0-9]+", reply["vtoolinstanceid"]), "instance %r" % reply["vtoolinstanceid"])
            check(all(isinstance(part, dict) and "xtype" in part for part in reply["data"]), "parts %r" % reply["data"])
            closed = client.parsed("destroyinstance", instance=reply["vtoolinstanceid"])
            check(closed.get("success") is True, "destroyinstance %r" % closed)
            print(path, name, reply["vtoolsubmitmethod"])


def tools_refused(address, user, password, pairs):
    """Each PATH:TOOL asked by a user without the right: an error reply and no run; prints
    "PATH TOOL error text" per pair."""
    client = logged_in(address, user, password)
    for pair in pairs:
        path, name = pair.rsplit(":", 1)
        status, reply = client.tool(name, sourceobject=path)
        check(status == 200 and isinstance(reply, dict), "%s of %s: %d %r" % (name, path, status, reply))
        check(reply.get("success") is False and "vtoolinstanceid" not in reply and "data" not in reply,
              "%s of %s was not refused: %r" % (name, path, reply))
        print(path, name, reply["errormsg"])


SHELL_LINES = [str(n) for n in range(1, 1001)]


def shell_run(client, reader):
    """Runs the shell widget's program once, its output read by READER (all pushed or all polled);
    its instance."""
    status, reply = client.widget("shelldemo")
    check(status == 200 and reply.get("success") is True, "shell widget: %d %r" % (status, reply))
    check(reply["vwidgetname"] == "shelldemo", "widget reply %r" % reply)
    instance = reply["vwidgetinstanceid"]
    check(re.fullmatch(r"TMP[0-9]+", instance), "instance %r" % instance)
    areas = [c for c in components(reply["data"][0]["items"]) if c.get("itemId") == "output"]
    check(areas, "no output area in %r" % reply)
    reader.attach(instance)
    # What a page could add to the start is not a program: the widget's own runs.
    status, reply = client.widget("shelldemo", instanceid=instance, start="1", command="id", program="sh")
    check(status == 200 and reply.get("vwidgetinstanceid") == instance, "start %r" % (reply,))
    fragments = reader.fragments(instance, len(SHELL_LINES) + 1, 60.0)
    lines = [f.get("ol") for f in fragments]
    check(lines[:-1] == SHELL_LINES, "lines %r ... %r (%d)" % (lines[:3], lines[-3:], len(lines)))
    # The run's end is its last line; the poll marks it closed (the websocket
    # keeps the instance and sends no mark).
    check(lines[-1] == " " and all("closed" not in f for f in fragments[:-1]), "the run's end %r" % fragments[-2:])
    check(fragments[-1].get("closed") is (True if reader.polled else None), "the closing mark %r" % fragments[-1])
    return instance


def shell(address, user, password):
    """The shell widget's lines by push, then by poll with the websocket refused."""
    client = logged_in(address, user, password)
    reader = MessageReader(client)
    shell_run(client, reader)
    check(reader.pushed > 0 and reader.polled == 0, "pushed %d, polled %d" % (reader.pushed, reader.polled))
    reader.close()
    print("shell lines by push")
    closed = socket.socket()
    closed.bind((address, 0))
    port = closed.getsockname()[1]
    closed.close()
    fallback = MessageReader(client, websocket_port=port)
    shell_run(client, fallback)
    check(fallback.pushed == 0 and fallback.polled > 0, "pushed %d, polled %d" % (fallback.pushed, fallback.polled))
    fallback.close()
    print("shell lines by poll")


def shell_refused(address, user, password):
    client = logged_in(address, user, password)
    status, reply = client.widget("shelldemo", start="1")
    check(status == 200 and reply.get("success") is False and "vwidgetinstanceid" not in reply,
          "the shell widget was not refused: %d %r" % (status, reply))
    print(reply["errormsg"])


def backup(address, user, password, tool, path, file_password, file):
    client = logged_in(address, user, password)
    status, form = client.tool(tool, sourceobject=path)
    check(status == 200 and form.get("success") is True, "%s form: %r" % (tool, form))
    check(form["vtoolsubmitmethod"] == "standard", "submit method %r" % form["vtoolsubmitmethod"])
    fields = {"cryptpassword1": file_password, "cryptpassword2": file_password}
    if not file_password:
        fields["unprotected"] = "1"
    status, valid = client.tool(tool, sourceobject=path, validate="1", **fields)
    check(status == 200 and valid.get("success") is True and valid["data"] == [], "validation %r" % (valid,))
    pairs = [("tool", tool), ("sessionid", client.session), ("sourceobject", path), ("download", "1")]
    conn = http.client.HTTPSConnection(client.address, client.port, timeout=20, context=client.context)
    conn.request("GET", "/exec?" + urllib.parse.urlencode([("module", "ajaxconfigtools")] + pairs +
                                                            list(fields.items())))
    reply = conn.getresponse()
    data = reply.read()
    disposition = reply.getheader("Content-Disposition") or ""
    conn.close()
    check(reply.status == 200 and reply.getheader("Content-Type") == "application/octet-stream",
          "download %d %r" % (reply.status, reply.getheader("Content-Type")))
    check(int(reply.getheader("Content-Length") or -1) == len(data) and data, "download length")
    with open(file, "wb") as out:
        out.write(data)
    m = re.search(r'filename="([^"]*)"', disposition)
    check(m is not None, "no file name in %r" % disposition)
    print(m.group(1))


def restore(address, user, password, tool, path, file_password, file):
    client = logged_in(address, user, password)
    with open(file, "rb") as f:
        data = f.read()
    boundary = "----it%d" % int(time.time() * 1000)
    body = ("--%s\r\nContent-Disposition: form-data; name=\"cryptpassword\"\r\n\r\n%s\r\n"
            "--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"backup.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" % (boundary, file_password, boundary)).encode()
    body += data + ("\r\n--%s--\r\n" % boundary).encode()
    query = urllib.parse.urlencode([("module", "ajaxconfigtools"), ("tool", tool), ("sessionid", client.session),
                                    ("sourceobject", path)])
    conn = http.client.HTTPSConnection(client.address, client.port, timeout=30, context=client.context)
    conn.request("POST", "/exec?" + query, body=body,
                 headers={"Content-Type": "multipart/form-data; boundary=" + boundary})
    reply = conn.getresponse()
    text = reply.read().decode("utf-8", "surrogateescape")
    conn.close()
    check(reply.status == 200, "restore status %d: %r" % (reply.status, text[:200]))
    parsed = parse_literal(text)
    if parsed.get("success") is False:
        print("error: " + parsed["errormsg"])
    else:
        print("submit: " + parsed["vtoolsubmitmethod"])
        for item in components(parsed["data"]):
            if "html" in item:
                print(item["html"])


def oversize(address, user, password, tool, path, size):
    client = logged_in(address, user, password)
    head = ("--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode()
    length = len(head) + int(size) + len("\r\n--B--\r\n")
    query = urllib.parse.urlencode([("module", "ajaxconfigtools"), ("tool", tool), ("sessionid", client.session),
                                    ("sourceobject", path)])
    raw = socket.create_connection((address, client.port), timeout=20)
    with client.context.wrap_socket(raw) as tls:
        tls.sendall(("POST /exec?%s HTTP/1.1\r\nHost: %s\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                     "Content-Length: %d\r\n\r\n" % (query, address, length)).encode() + head + b"x" * 16384)
        reply = b""
        while b"\r\n" not in reply:
            piece = tls.recv(4096)
            if not piece:
                break
            reply += piece
    print(reply.split(b"\r\n")[0].decode())


def main():
    if len(sys.argv) >= 5 and sys.argv[4] == "road":
        road(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[5] if len(sys.argv) > 5 else None)
    elif len(sys.argv) >= 5 and sys.argv[4] == "tree":
        tree(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[5:])
    elif len(sys.argv) >= 5 and sys.argv[4] == "readonly":
        readonly(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[5:])
    elif len(sys.argv) == 5 and sys.argv[4] == "tool-start":
        tool_start(sys.argv[1], sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 5 and sys.argv[4] == "tool-stop":
        tool_stop(sys.argv[1], sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 5 and sys.argv[4] == "push":
        push(sys.argv[1], sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 7 and sys.argv[4] in ("ping", "traceroute"):
        network_run(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6])
    elif len(sys.argv) == 8 and sys.argv[4] == "download":
        download(*sys.argv[1:4], sys.argv[5], sys.argv[6], sys.argv[7])
    elif len(sys.argv) == 7 and sys.argv[4] == "show":
        show(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[5], sys.argv[6])
    elif len(sys.argv) in (8, 9, 10, 11) and sys.argv[4] in ("capture", "capture-push"):
        capture(*sys.argv[1:4], sys.argv[5], sys.argv[6], float(sys.argv[7]), *sys.argv[8:],
                push=sys.argv[4] == "capture-push")
    elif len(sys.argv) == 6 and sys.argv[4] == "capture-hostile":
        capture_hostile(*sys.argv[1:4], sys.argv[5])
    elif len(sys.argv) == 6 and sys.argv[4] == "hostile":
        hostile(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[5])
    elif len(sys.argv) >= 6 and sys.argv[4] in ("submit", "refused"):
        (submit if sys.argv[4] == "submit" else refused)(*sys.argv[1:4], sys.argv[5], sys.argv[6:])
    elif len(sys.argv) == 7 and sys.argv[4] in ("additem", "insertitem", "moveitemup", "moveitemdown",
                                                "moveitemtotop", "moveitemtobottom"):
        item_action(*sys.argv[1:4], sys.argv[4], sys.argv[5], sys.argv[6])
    elif len(sys.argv) == 7 and sys.argv[4] == "execute":
        execute(*sys.argv[1:4], sys.argv[5], sys.argv[6])
    elif len(sys.argv) >= 6 and sys.argv[4] == "deleteitem":
        delete_items(*sys.argv[1:4], sys.argv[5:])
    elif len(sys.argv) == 7 and sys.argv[4] == "grid":
        print(json.dumps(grid_names(logged_in(*sys.argv[1:4]), sys.argv[5], sys.argv[6])))
    elif len(sys.argv) >= 9 and sys.argv[4] == "deletewhileadding":
        delete_while_adding(*sys.argv[1:4], sys.argv[5], sys.argv[6], sys.argv[7], sys.argv[8:])
    elif len(sys.argv) >= 6 and sys.argv[4] == "multieditors":
        multieditors(*sys.argv[1:4], sys.argv[5:])
    elif len(sys.argv) == 5 and sys.argv[4] == "session":
        print(logged_in(*sys.argv[1:4]).session)
    elif len(sys.argv) == 8 and sys.argv[4] == "oversize":
        oversize(*sys.argv[1:4], *sys.argv[5:8])
    elif len(sys.argv) >= 6 and sys.argv[4] == "tools":
        tools(*sys.argv[1:4], sys.argv[5:])
    elif len(sys.argv) >= 6 and sys.argv[4] == "tools-refused":
        tools_refused(*sys.argv[1:4], sys.argv[5:])
    elif len(sys.argv) == 5 and sys.argv[4] == "shell":
        shell(*sys.argv[1:4])
    elif len(sys.argv) == 5 and sys.argv[4] == "shell-refused":
        shell_refused(*sys.argv[1:4])
    elif len(sys.argv) == 9 and sys.argv[4] in ("backup", "restore"):
        (backup if sys.argv[4] == "backup" else restore)(*sys.argv[1:4], *sys.argv[5:9])
    else:
        fail("usage: ajaxclient.py ADDRESS USER PASSWORD road [OTHER_SOURCE_ADDRESS] | tree [PATH=VALUE...] | "
             "readonly PATH... | tool-start | push | ping|traceroute OBJECT HOST | hostile OBJECT | show TOOL OBJECT | "
             "capture OBJECT MODE SECONDS [PCAPFILE [CIDR [IGNORELOCAL]]] | capture-hostile OBJECT | "
             "download OBJECT URL SHA256 | "
             "submit|refused PATH NAME=VALUE... | ITEMACTION PATH ITEM | execute PATH VALUE | deleteitem PATH... | "
             "multieditors PATH... | tools PATH... | tools-refused PATH:TOOL... | shell | shell-refused, "
             "or ADDRESS SESSION INSTANCE tool-stop")
    print("OK")


if __name__ == "__main__":
    main()
