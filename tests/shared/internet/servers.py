#!/usr/bin/env python3
"""Local servers of the internet client tests, on 127.0.0.1 and a free port.

  servers.py http  ROOT LOG [CERT KEY]   files of ROOT, plus /echo, /nolength, /empty, /short, /big,
                                        /headers (the request's headers as the body) and
                                        /redirect?code=N&to=URL (status N, Location URL)
  servers.py ftp   ROOT LOG              pyftpdlib, user "user" password "secret", SITE REPF
  servers.py ftp-thief ROOT LOG          a minimal FTP server whose every download is preceded by a
                                        stranger (from 127.0.0.2) connecting to the client's data
                                        port and sending "stolen!"; then the server sends "genuine"

Each prints its port on a line of its own once it listens, and runs until killed. LOG receives
what the client sent: the raw request of every /echo, the commands of the FTP server.
"""
import http.server
import os
import ssl
import sys
import threading
import urllib.parse


def http_server(root, log, cert=None, key=None):
    lock = threading.Lock()

    class Handler(http.server.SimpleHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def __init__(self, *a, **kw):
            super().__init__(*a, directory=root, **kw)

        def log_message(self, *a):
            pass

        def reply(self, body, length=None, close=False):
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            if length is not None:
                self.send_header("Content-Length", str(length))
            if close:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()

        def redirect(self):
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            body = b"moved"
            self.send_response(int(query.get("code", ["302"])[0]))
            self.send_header("Location", query["to"][0])
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()

        def do_GET(self):
            if self.path.startswith("/redirect?"):
                return self.redirect()
            if self.path == "/nolength":
                return self.reply(b"x" * 20000, close=True)
            if self.path == "/empty":
                return self.reply(b"", length=0)
            if self.path == "/short":
                return self.reply(b"y" * 10, length=100, close=True)
            if self.path.startswith("/headers"):
                body = "".join("%s: %s\n" % kv for kv in self.headers.items()).encode()
                return self.reply(body, length=len(body))
            return super().do_GET()

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            data = self.rfile.read(n) if n else b""
            if self.path.startswith("/redirect?"):
                return self.redirect()
            with lock, open(log, "ab") as f:
                f.write(b"%d\n" % len(data))
                f.write(data)
            self.reply(data, length=len(data))

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


def ftp_server(root, log):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import ThreadedFTPServer
    from pyftpdlib import handlers

    authorizer = DummyAuthorizer()
    authorizer.add_user("user", "secret", root, perm="elradfmwMT")

    class Handler(FTPHandler):
        proto_cmds = dict(FTPHandler.proto_cmds)
        proto_cmds["SITE REPF"] = dict(perm=None, auth=True, arg=True, help="SITE REPF <name> <a> <b>")

        def pre_process_command(self, line, cmd, arg):
            with open(log, "a") as f:
                f.write(line + "\n")
            return super().pre_process_command(line, cmd, arg)

        def ftp_SITE_REPF(self, line):
            # Sends bytes a up to b of the file over the data connection.
            name, a, b = line.rsplit(" ", 2)
            path = self.fs.ftp2fs(name)
            with open(path, "rb") as f:
                f.seek(int(a))
                data = f.read(max(0, int(b) - int(a)))
            self.push_dtp_data(data, isproducer=False, cmd="RETR")

    Handler.authorizer = authorizer
    Handler.auth_failed_timeout = 0
    Handler.permit_foreign_addresses = False
    handlers.log = lambda *a, **k: None
    import logging
    logging.disable(logging.CRITICAL)
    server = ThreadedFTPServer(("127.0.0.1", 0), Handler)
    print(server.address[1], flush=True)
    server.serve_forever()


def ftp_thief_server(root, log):
    import socket

    def session(conn):
        target = None
        f = conn.makefile("rb")
        conn.sendall(b"220 ready\r\n")
        for raw in f:
            line = raw.decode("latin-1").rstrip("\r\n")
            with open(log, "a") as out:
                out.write(line + "\n")
            cmd = line.split(" ", 1)[0].upper()
            arg = line[len(cmd) + 1:]
            if cmd == "USER":
                conn.sendall(b"331 password\r\n")
            elif cmd == "PASS":
                conn.sendall(b"230 in\r\n")
            elif cmd == "PWD":
                conn.sendall(b'257 "/"\r\n')
            elif cmd == "PORT":
                n = [int(x) for x in arg.split(",")]
                target = (".".join(map(str, n[:4])), n[4] * 256 + n[5])
                conn.sendall(b"200 port\r\n")
            elif cmd == "EPRT":
                parts = arg.split(arg[0])
                target = (parts[2], int(parts[3]))
                conn.sendall(b"200 port\r\n")
            elif cmd == "SIZE":
                conn.sendall(b"213 7\r\n")
            elif cmd in ("RETR", "SITE"):
                conn.sendall(b"150 opening\r\n")
                for source, data in (("127.0.0.2", b"stolen!"), ("127.0.0.1", b"genuine")):
                    try:
                        d = socket.socket()
                        d.bind((source, 0))
                        d.connect(target)
                        d.sendall(data)
                        d.close()
                    except OSError:
                        pass  # a client that gave up its data port
                conn.sendall(b"226 done\r\n")
            elif cmd == "QUIT":
                conn.sendall(b"221 bye\r\n")
                break
            elif cmd in ("MDTM", "REST", "EPSV", "PASV"):
                conn.sendall(b"500 no\r\n")
            else:
                conn.sendall(b"200 ok\r\n")
        conn.close()

    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    print(s.getsockname()[1], flush=True)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=session, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    kind, root, log = sys.argv[1:4]
    if kind == "http":
        http_server(root, log, *sys.argv[4:6])
    elif kind == "ftp-thief":
        ftp_thief_server(root, log)
    else:
        ftp_server(root, log)
