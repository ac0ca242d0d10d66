#!/usr/bin/env python3
"""Drives headless chromium through the captive portal over its DevTools protocol: opens
START, waits for the portal's login form, fills in the user and the password (from the
environment variable PORTAL_PASSWORD, never an argument) and submits it, then waits until
the browser has left the portal. Every host name resolves to ADDRESS.

  portalbrowser.py CHROMIUM PROFILE ADDRESS START USER

Prints "portal <url>" once the form is shown and "landed <url>" where the login took the
browser; exits 1 when a step does not come within 30 s.
"""
import asyncio
import itertools
import json
import os
import re
import subprocess
import sys
import threading

import websockets

CHROMIUM, PROFILE, ADDRESS, START, USER = sys.argv[1:6]
PASSWORD = os.environ["PORTAL_PASSWORD"]
STEP_S = 30


class Page:
    def __init__(self, socket, session):
        self.socket = socket
        self.session = session
        self.ids = itertools.count(1)

    async def call(self, method, params=None, session=True):
        message = {"id": next(self.ids), "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self.session
        await self.socket.send(json.dumps(message))
        while True:
            reply = json.loads(await self.socket.recv())
            if reply.get("id") == message["id"]:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})

    async def value(self, expression):
        result = await self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        return result.get("result", {}).get("value")

    async def wait_for(self, expression, what):
        for _ in range(STEP_S * 10):
            try:
                if await self.value(expression):
                    return
            except RuntimeError:
                pass  # a navigation in flight
            await asyncio.sleep(0.1)
        raise TimeoutError("%s (at %s)" % (what, await self.value("location.href")))


async def drive(url):
    async with websockets.connect(url, max_size=None) as socket:
        page = Page(socket, None)
        target = await page.call("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = await page.call("Target.attachToTarget", {"targetId": target["targetId"], "flatten": True},
                                   session=False)
        page.session = attached["sessionId"]
        await page.call("Page.navigate", {"url": START})
        await page.wait_for("document.querySelector('input[name=password]') !== null", "the portal's form")
        print("portal", await page.value("location.href"), flush=True)
        await page.value(
            "(() => { const p = document.querySelector('input[name=password]'); const f = p.form;"
            " f.querySelector('input[name=username]').value = %s; p.value = %s; f.submit(); })()"
            % (json.dumps(USER), json.dumps(PASSWORD)))
        await page.wait_for("!location.href.includes('module=cportal') && document.readyState === 'complete'",
                            "leaving the portal")
        print("landed", await page.value("location.href"), flush=True)


def main():
    browser = subprocess.Popen(
        [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions",
         "--disable-background-networking", "--disable-sync", "--user-data-dir=" + PROFILE,
         "--remote-debugging-port=0", "--host-resolver-rules=MAP * %s" % ADDRESS, "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        for line in browser.stderr:
            match = re.search(r"DevTools listening on (ws://\S+)", line)
            if match:
                break
        else:
            print("chromium gave no DevTools address", file=sys.stderr)
            return 1
        # The rest of its chatter is read away, so the browser never blocks on a full pipe.
        threading.Thread(target=lambda: [None for _ in browser.stderr], daemon=True).start()
        try:
            asyncio.run(asyncio.wait_for(drive(match.group(1)), STEP_S * 3))
        except (TimeoutError, asyncio.TimeoutError, RuntimeError) as error:
            print("failed:", error, file=sys.stderr)
            return 1
        return 0
    finally:
        browser.kill()
        browser.wait()


if __name__ == "__main__":
    sys.exit(main())
