"""Loopback mail servers for the e-mail tests, on Python's standard library.

  python3 mail_stand_in.py CERT KEY RECORDS PASSWORD [REFUSED_RECIPIENT]

Serves on 127.0.0.1: SMTP with TLS from the start on 465, SMTP with STARTTLS
on 587 and a minimal IMAP4 over TLS on 993 (CAPABILITY, LOGIN, LOGOUT). A
login succeeds only with PASSWORD; RCPT TO the refused recipient answers 550.
Every event is one JSON line in RECORDS ({"port", "event", ...}). Prints
"ready" once every port listens; "busy <error>" when one cannot be bound
(the tests run it in a network of their own, where the ports are free).
"""
import base64
import json
import socket
import ssl
import sys
import threading

cert, key, records, password = sys.argv[1:5]
refused = sys.argv[5] if len(sys.argv) > 5 else None
lock = threading.Lock()


def record(port, event, **fields):
    with lock, open(records, "a") as f:
        f.write(json.dumps(dict(port=port, event=event, **fields)) + "\n")


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)


class Lines:
    def __init__(self, conn):
        self.conn = conn
        self.buffer = b""

    def line(self):
        while b"\r\n" not in self.buffer:
            chunk = self.conn.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode("utf-8", "replace")

    def send(self, text):
        self.conn.sendall(text.encode() + b"\r\n")


def smtp(conn, port):
    io = Lines(conn)
    io.send("220 stand-in ESMTP")
    tls = port == 465
    message = {"to": []}
    while True:
        line = io.line()
        if line is None:
            return
        verb = line.split(" ", 1)[0].upper()
        if verb in ("EHLO", "HELO"):
            extra = [] if tls else ["250-STARTTLS"]
            for text in ["250-stand-in"] + extra + ["250 AUTH PLAIN"]:
                io.send(text)
        elif verb == "STARTTLS" and not tls:
            io.send("220 Ready")
            conn = context.wrap_socket(conn, server_side=True)
            io = Lines(conn)
            tls = True
        elif verb == "AUTH":
            parts = line.split(" ")
            given = base64.b64decode(parts[2]).split(b"\0") if len(parts) > 2 else []
            ok = len(given) == 3 and given[2].decode() == password and tls
            record(port, "login", ok=ok, user=given[1].decode() if len(given) == 3 else "")
            io.send("235 OK" if ok else "535 5.7.8 stand-in says: bad credentials for this mailbox")
        elif verb == "MAIL":
            message = {"from": line[10:], "to": []}
            io.send("250 OK")
        elif verb == "RCPT":
            to = line[8:].strip("<>")
            if refused and to == refused:
                io.send("550 No such user")
            else:
                message["to"].append(to)
                io.send("250 OK")
        elif verb == "DATA":
            io.send("354 Go on")
            data = []
            while True:
                part = io.line()
                if part is None or part == ".":
                    break
                data.append(part)
            record(port, "message", to=message["to"], data="\n".join(data))
            io.send("250 Queued")
        elif verb == "QUIT":
            record(port, "quit")
            io.send("221 Bye")
            return
        else:
            io.send("250 OK")


def imap(conn, port):
    io = Lines(conn)
    io.send("* OK stand-in IMAP4rev1 ready")
    while True:
        line = io.line()
        if line is None:
            return
        tag, _, rest = line.partition(" ")
        command, _, args = rest.partition(" ")
        command = command.upper()
        if command == "CAPABILITY":
            io.send("* CAPABILITY IMAP4rev1 AUTH=PLAIN")
            io.send(tag + " OK done")
        elif command == "LOGIN":
            words = args.split(" ", 1)
            given = words[1].strip('"').replace('\\"', '"').replace("\\\\", "\\") if len(words) > 1 else ""
            ok = given == password
            record(port, "login", ok=ok, user=words[0].strip('"'))
            io.send(tag + (" OK logged in" if ok else " NO stand-in says: wrong password for this user"))
        elif command == "LOGOUT":
            io.send("* BYE")
            io.send(tag + " OK bye")
            return
        else:
            io.send(tag + " BAD unknown")


def serve(listener, port):
    while True:
        conn, _ = listener.accept()
        record(port, "connect")

        def run(conn=conn):
            try:
                if port in (465, 993):
                    conn = context.wrap_socket(conn, server_side=True)
                (imap if port == 993 else smtp)(conn, port)
            except Exception as error:  # a client that hangs up mid-way
                record(port, "error", error=str(error))
            finally:
                conn.close()

        threading.Thread(target=run, daemon=True).start()


def listen(port):
    # The test's own network: a port taken there is a fault, not a wait.
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(16)
    return s


try:
    listeners = [(listen(port), port) for port in (465, 587, 993)]
except OSError as error:
    print("busy", error, flush=True)
    sys.exit(1)
for s, port in listeners:
    threading.Thread(target=serve, args=(s, port), daemon=True).start()
print("ready", flush=True)
sys.stdin.read()  # serves until its input closes
