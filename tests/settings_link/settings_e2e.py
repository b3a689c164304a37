#!/usr/bin/env python3
"""Drives the real "fraymark --serve-only" as Settings and as the game master's page: pairing,
the local-state report, a reviewed reset with its acknowledgement, a commit left unconfirmed,
failed resets on real files, and a restart. Usage: settings_e2e.py <fraymark> <work folder>."""
import atexit
import http.client
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import uuid

program, work = sys.argv[1], sys.argv[2]
data = os.path.join(work, "data")
support = os.path.join(data, "Dunmarrow", "Fraymark")
env = dict(os.environ, XDG_DATA_HOME=data, XDG_CACHE_HOME=os.path.join(work, "cache"),
           HOME=work, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(work, "no-bus"))
for name in ("TOLVANE_APPEARANCE_FILE", "DISPLAY", "WAYLAND_DISPLAY"):
    env.pop(name, None)

INSTALLATION = str(uuid.uuid4())
OPERATIONS = ["inspect", "reset-commit", "reset-preview", "status"]
PAGE = {"X-Tolvane-Fraymark": "1", "Origin": "http://127.0.0.1:8766"}
checks = 0


def check(condition, what):
    global checks
    if not condition:
        print("FAIL:", what)
        sys.exit(1)
    checks += 1


def call(method, path, body=None, headers=None, timeout=30):
    connection = http.client.HTTPConnection("127.0.0.1", 8766, timeout=timeout)
    payload = None if body is None else json.dumps(body).encode()
    connection.request(method, path, body=payload, headers=headers or {})
    answer = connection.getresponse()
    raw = answer.read()
    connection.close()
    return answer.status, json.loads(raw) if raw else None


def settings(extra=None):
    headers = {"X-Tolvane-Settings-Protocol": "1",
               "X-Tolvane-Settings-Installation": INSTALLATION}
    headers.update(extra or {})
    return headers


class Server:
    def __init__(self):
        errors = os.path.join(work, "err")
        with open(errors, "w") as err:
            self.process = subprocess.Popen([program, "--serve-only"], env=env,
                                            stdout=subprocess.PIPE, stderr=err, text=True)
        # Whatever ends this script ends the server too.
        atexit.register(self.process.kill)
        line = self.process.stdout.readline()
        if "ready at" not in line:
            self.process.kill()
            check(False, "ready line: " + line + open(errors).read())
        check(True, "ready")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class Adapter:
    def __init__(self, token, dataset):
        self.headers = settings({"X-Tolvane-Settings-Grant-Type": "settings-admin",
                                 "Authorization": "Bearer " + token})
        self.dataset = dataset

    def __call__(self, operation, body=None, timeout=30):
        request = {"protocolVersion": 1, "datasetId": self.dataset}
        request.update(body or {})
        return call("POST", "/api/settings/adapter/" + operation, request, self.headers,
                    timeout)


def report(roster=4):
    status, body = call("POST", "/api/local-state",
                        {"fingerprint": "ab" * 32, "roster": roster, "order": 2,
                         "localStorageKeys": 7}, PAGE)
    check((status, body) == (200, {"accepted": True}), f"report: {status} {body}")


def commit_in_background(adapter, operation_id):
    """Starts a commit of a fresh preview; the thread's result is (status, body, seconds)."""
    report()
    status, preview = adapter("reset-preview")
    check(status == 200, f"preview: {status} {preview}")
    result = {}

    def run():
        started = time.monotonic()
        result["answer"] = adapter("reset-commit", {"operationId": operation_id,
                                                    "previewId": preview["previewId"],
                                                    "expectedRevision": preview["revision"]},
                                   timeout=60)
        result["seconds"] = time.monotonic() - started

    thread = threading.Thread(target=run)
    thread.start()
    return thread, result


def polled_command():
    """Polls as the page does until the command is there."""
    for _ in range(200):
        status, body = call("GET", "/api/local-reset")
        check(status == 200, "poll status")
        if body["command"] is not None:
            return body["command"]
        time.sleep(0.02)
    check(False, "no reset command appeared")


def display_list():
    status, body = call("GET", "/api/devices", headers=PAGE)
    check(status == 200, f"device list: {status}")
    return body


# A display device paired and seen just now, in an earlier run.
os.makedirs(support, mode=0o700)
seen = int(time.time() * 1000)
device = {"id": "d1", "scope": "fraymark.player-view", "name": "Tab", "platform": "ios",
          "appVersion": "1.0", "tokenHash": "a" * 64, "approved": True, "createdAt": seen,
          "lastSeenAt": seen}
with open(os.path.join(support, "display-devices.json"), "w") as f:
    json.dump({"version": 1, "devices": [device], "revoked": []}, f)

server = Server()
status, body = call("POST", "/api/devices/listening", {"enabled": True}, PAGE)
check(status == 200 and body["listening"] is True, f"sharing on: {status} {body}")
check(os.path.exists(os.path.join(support, "display-settings.json")), "sharing setting saved")

# Pairing.
status, offer = call("POST", "/api/settings/pairing/automatic",
                     {"operations": OPERATIONS, "settingsInstallationId": INSTALLATION},
                     settings())
check(status == 200 and offer["code"].startswith("tsp1."), f"automatic: {status} {offer}")
dataset = offer["datasetId"]
status, grant = call("POST", "/api/settings/pairing/exchange",
                     {"protocolVersion": 1, "settingsInstallationId": INSTALLATION,
                      "code": offer["code"]}, settings())
check(status == 200 and grant["grantType"] == "settings-admin", f"exchange: {status} {grant}")
grant_file = os.path.join(support, "settings-grant.json")
check(oct(os.stat(grant_file).st_mode & 0o777) == "0o600", "grant file mode")
check(grant["token"][5:] not in open(grant_file).read(), "token kept only as a digest")
adapter = Adapter(grant["token"], dataset)

# Status before and after the page reports; inspect shows the paired display device.
status, body = adapter("status")
check(status == 200 and body["busyState"] == "unavailable", f"status before: {body}")
check(body.get("appVersion", "").count(".") == 2, f"app version: {body}")
report()
status, body = adapter("status")
check(body["busyState"] == "ready", f"status after the report: {body}")
status, inspected = adapter("inspect")
check(inspected["counts"]["displayDevices"] == 1 and inspected["counts"]["roster"] == 4,
      f"inspect: {inspected}")

# A foreign page cannot report.
status, body = call("POST", "/api/local-state", {"fingerprint": "ab" * 32, "roster": 0,
                                                   "order": 0},
                    {"Origin": "http://127.0.0.1:9999", "Content-Type": "text/plain"})
check(status == 404 and body["error"]["code"] == "not-found", f"foreign report: {body}")

# The reviewed reset, confirmed by the page.
operation = str(uuid.uuid4())
thread, result = commit_in_background(adapter, operation)
command = polled_command()
status, body = call("POST", "/api/local-reset/ack", {"id": command["id"]}, PAGE)
check((status, body) == (200, {"acknowledged": True}), f"ack: {status} {body}")
thread.join()
status, receipt = result["answer"]
check(status == 200 and receipt["outcome"] == "committed" and
      receipt["operationId"] == operation, f"receipt: {status} {receipt}")
check(receipt["summary"] == {"roster": 4, "turnOrder": 2, "pairedPhones": 0,
                             "phoneCharacters": 0, "encounterReceipts": 0,
                             "displayDevices": 1}, f"receipt summary: {receipt}")
check(call("GET", "/api/local-reset")[1] == {"command": None}, "command cleared")
status, replay = adapter("reset-commit", {"operationId": operation, "previewId": "gone",
                                          "expectedRevision": "gone"})
check((status, replay) == (200, receipt), f"replay: {status} {replay}")
check(adapter("status")[1]["revision"] == receipt["revision"], "revision of the zero summary")
listing = display_list()
check(listing["listening"] is False and listing["devices"] == [], f"display after: {listing}")
for name in ("display-devices.json", "display-settings.json"):
    check(not os.path.exists(os.path.join(support, name)), name + " deleted")
check(open(os.path.join(support, "ostrel-encounters.json")).read() == "[]",
      "encounter store saved empty")

# Unconfirmed: the commit is answered after the real ten seconds.
thread, result = commit_in_background(adapter, str(uuid.uuid4()))
polled_command()
thread.join()
status, body = result["answer"]
check(status == 503 and body["error"]["code"] == "unavailable" and
      body["error"]["retryable"] is True, f"unconfirmed: {status} {body}")
check(result["seconds"] >= 9.5, f"answered after {result['seconds']:.1f} s")
check(call("GET", "/api/local-reset")[1] == {"command": None}, "command ended by the timer")

# A reset that cannot save the encounter store, then one that cannot delete the display
# devices' file: both answer storage-full and the acknowledgement says false.
for blocked in ("ostrel-encounters.json", "display-devices.json"):
    path = os.path.join(support, blocked)
    if os.path.isfile(path):
        os.remove(path)
    os.makedirs(os.path.join(path, "inner"))
    thread, result = commit_in_background(adapter, str(uuid.uuid4()))
    command = polled_command()
    status, body = call("POST", "/api/local-reset/ack", {"id": command["id"]}, PAGE)
    check((status, body) == (200, {"acknowledged": False}), f"{blocked}: ack {body}")
    thread.join()
    status, body = result["answer"]
    check(status == 503 and body["error"]["code"] == "storage-full",
          f"{blocked}: {status} {body}")
    check(os.path.isdir(os.path.join(path, "inner")), f"{blocked}: the folder stays")
    shutil.rmtree(path)

# A restart keeps the dataset and the grant, and forgets previews, command and receipt.
report()
status, preview = adapter("reset-preview")
server.stop()
server = Server()
status, body = adapter("status")
check(status == 200 and body["datasetId"] == dataset and body["busyState"] == "unavailable",
      f"status after restart: {status} {body}")
check(call("GET", "/api/local-reset")[1] == {"command": None}, "no command after restart")
report()
status, body = adapter("reset-commit", {"operationId": operation,
                                        "previewId": preview["previewId"],
                                        "expectedRevision": preview["revision"]})
check(status == 409 and body["error"]["code"] == "stale-preview",
      f"preview and receipt forgotten: {status} {body}")

# Revocation ends the grant.
status, body = call("POST", "/api/settings/pairing/revoke-settings",
                    {"settingsInstallationId": INSTALLATION}, settings())
check(status == 200 and body["count"] == 1, f"revoke: {status} {body}")
check(adapter("status")[0] == 403, "revoked grant refused")
server.stop()
print(f"settings end to end: {checks} checks passed")
