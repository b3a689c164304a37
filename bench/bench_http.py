# Imported by the bench scripts' Python: one JSON request to the program on loopback, with
# the program's own Host and an optional phone token; answers the decoded JSON body.
import http.client, json


def call(port, method, path, body=None, token=None):
    c = http.client.HTTPConnection("127.0.0.1", port)
    headers = {"Host": "127.0.0.1:8766"}
    if token: headers["Authorization"] = "Bearer " + token
    c.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
    r = c.getresponse(); data = json.loads(r.read()); c.close(); return data
