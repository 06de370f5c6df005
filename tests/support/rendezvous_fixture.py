#!/usr/bin/python3
"""Test rendezvous server and test peer (the USB server's rendezvous side).

This is a second, independent implementation of the rendezvous messages, built on
python3-cryptography (X25519, Blowfish in CFB mode), so that the client's codec is
checked against one that shares no code with it.

    rendezvous_fixture.py server --bind 127.0.0.2 [--reserved HEX]
    rendezvous_fixture.py peer --server 127.0.0.2:PORT --bind 127.0.0.5 --id HEX --pin HEX
                               [--mode 1] [--name server] [--behaviour auto]
                               [--report-local main|extra|IP:PORT] [--keepalive-ms 0]

Both write one event a line to stdout, "event=NAME key=value ...", and read commands
on stdin, "COMMAND key=value ..."; both end when stdin closes. Only loopback
addresses are used by the tests that run this.

Wire facts this file relies on (all messages 90 bytes; big-endian; byte 0 the type):
types 1 and 2 travel in clear, the rest are Blowfish-CFB64 encrypted as a whole with a
256-bit key and a fixed IV. Public values and shared secrets are 32-byte big-endian
integers: the byte-reverse of the RFC 7748 encoding that python3-cryptography uses.
In RDV_PEER_ENDPOINTS the first endpoint is the address the server saw the peer's
datagrams come from and the second is the local address the peer registered.
"""

import argparse
import os
import select
import socket
import struct
import subprocess
import sys
import time
import warnings

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, modes

try:  # newer releases keep Blowfish among the decrepit ciphers
    from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish
except ImportError:  # Debian 12's 38.0 still has it, deprecated
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from cryptography.hazmat.primitives.ciphers.algorithms import Blowfish

warnings.simplefilter("ignore")

SIZE = 90
KEY_OFFER, KEY_REPLY, REGISTER, REGISTER_ACK, KEEPALIVE, CONNECT = 1, 2, 3, 4, 5, 6
PEER_ENDPOINTS, PUNCH, PUNCH_REPLY, KEEPALIVE_ACK, PUNCH_CONFIRM, WRONG_PIN = 7, 8, 9, 10, 11, 12
IV = bytes.fromhex("3a915c07e428b66d")
NAME_FIELD = 37
# The key the server puts into forged messages, so that it can read the answers.
FORGE_KEY = bytes(range(0x40, 0x60))


# ---------------------------------------------------------------- codec

def crypt(key, data, decrypt=False):
    cipher = Cipher(Blowfish(key), modes.CFB(IV))
    op = cipher.decryptor() if decrypt else cipher.encryptor()
    return op.update(bytes(data)) + op.finalize()


def pad(data):
    data = bytes(data)[:SIZE]
    return data + bytes(SIZE - len(data))


class KeyPair:
    def __init__(self):
        self.private = X25519PrivateKey.generate()
        raw = self.private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.public_be = raw[::-1]

    def shared_be(self, other_be):
        other = X25519PublicKey.from_public_bytes(bytes(other_be)[::-1])
        return self.private.exchange(other)[::-1]


def endpoint_bytes(ip, port):
    return struct.pack(">H", port) + socket.inet_aton(ip)


def endpoint_parse(data):
    port = struct.unpack(">H", data[0:2])[0]
    return socket.inet_ntoa(data[2:6]), port


def addr_text(addr):
    return "%s:%d" % (addr[0], addr[1])


def parse_addr(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def name_field(text):
    raw = text.encode()[:NAME_FIELD - 1]
    return raw + bytes(NAME_FIELD - len(raw))


def name_text(field):
    return field.split(b"\0", 1)[0]


def msg_offer(public_be):
    return pad(bytes([KEY_OFFER]) + bytes(4) + public_be)


def msg_reply(token, public_be):
    return pad(bytes([KEY_REPLY]) + token + public_be)


def msg_register(token, sky_id, pin, reserved, mode, local_ip, local_port):
    return pad(bytes([REGISTER]) + token + sky_id + pin + reserved + bytes([mode]) +
               endpoint_bytes(local_ip, local_port))


def msg_ack(reserved, result):
    return pad(bytes([REGISTER_ACK]) + bytes(4) + reserved + bytes([result]))


def msg_keepalive(token):
    return pad(bytes([KEEPALIVE]) + token)


def msg_endpoints(key, first, second):
    return pad(bytes([PEER_ENDPOINTS]) + bytes(4) + key + endpoint_bytes(*first) + endpoint_bytes(*second))


def msg_punch(token, sky_id, key, name):
    return pad(bytes([PUNCH]) + token + sky_id + key + name)


def msg_punch_reply(token, sky_id, name, key):
    return pad(bytes([PUNCH_REPLY]) + token + sky_id + name + key)


def msg_confirm(token):
    return pad(bytes([PUNCH_CONFIRM]) + token)


def msg_wrong_pin(peer_id, pin):
    return pad(bytes([WRONG_PIN]) + bytes(4) + peer_id + pin)


# ---------------------------------------------------------------- plumbing

def emit(event, **fields):
    parts = ["event=" + event] + ["%s=%s" % (k, v) for k, v in fields.items()]
    sys.stdout.write(" ".join(parts) + "\n")
    sys.stdout.flush()


def udp(ip):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ip, 0))
    return s


class Commands:
    """Reads whole command lines from stdin without blocking the select loop."""

    def __init__(self):
        self.buffer = b""
        self.closed = False

    def read(self):
        chunk = os.read(0, 65536)
        if not chunk:
            self.closed = True
            return []
        self.buffer += chunk
        lines = self.buffer.split(b"\n")
        self.buffer = lines.pop()
        return [line.decode() for line in lines if line.strip()]


def parse_command(line):
    words = line.split()
    fields = {}
    for word in words[1:]:
        if "=" in word:
            k, v = word.split("=", 1)
            fields[k] = v
    return words[0], fields


# ---------------------------------------------------------------- server

class Server:
    def __init__(self, args):
        self.sockets = {"main": udp(args.bind), "alt": udp(args.bind), "observer": udp(args.bind)}
        self.keys = {}      # client address -> (key, token)
        self.clients = {}   # id (bytes) -> dict
        self.config = {
            "refuse": "",             # comma-separated local IPs whose registrations are refused, or "all"
            "keepalive_ack": "1",
            "key_reply_from": "same",  # or "alt"
            "ack_from": "same",        # or "alt"
            "public": "",              # hex: sent instead of the server's public value
            "reply_len": "90",
            "reserved": args.reserved,
        }

    def sock_name(self, sock):
        for name, s in self.sockets.items():
            if s is sock:
                return name
        return "?"

    def address(self, name):
        return self.sockets[name].getsockname()

    def run(self):
        emit("ready", port=self.address("main")[1], alt=self.address("alt")[1],
             observer=self.address("observer")[1])
        commands = Commands()
        while not commands.closed:
            readable, _, _ = select.select(list(self.sockets.values()) + [0], [], [], 1.0)
            for r in readable:
                if r == 0:
                    for line in commands.read():
                        self.command(line)
                else:
                    data, addr = r.recvfrom(65536)
                    self.datagram(r, data, addr)

    # ---- datagrams

    def datagram(self, sock, data, addr):
        where = self.sock_name(sock)
        if len(data) != SIZE:
            emit("drop", sock=where, reason="length", len=len(data), src=addr_text(addr))
            return
        known = self.keys.get(addr)
        if known:
            key, token = known
            plain = crypt(key, data, decrypt=True)
            if plain[0] in (REGISTER, KEEPALIVE, CONNECT) and plain[1:5] == token:
                {REGISTER: self.on_register, KEEPALIVE: self.on_keepalive,
                 CONNECT: self.on_connect}[plain[0]](sock, plain, addr, key)
                return
            forged = crypt(FORGE_KEY, data, decrypt=True)
            if forged[0] in (PUNCH, PUNCH_REPLY, PUNCH_CONFIRM) and forged[1:5] == token:
                self.on_forged_answer(where, forged, addr)
                return
        if data[0] == KEY_OFFER:
            self.on_offer(sock, data, addr)
            return
        emit("drop", sock=where, reason="type", src=addr_text(addr))

    def on_offer(self, sock, data, addr):
        pair = KeyPair()
        token = os.urandom(4)
        try:
            key = pair.shared_be(data[5:37])
        except ValueError:
            emit("drop", reason="public", src=addr_text(addr))
            return
        self.keys[addr] = (key, token)
        public = bytes.fromhex(self.config["public"]) if self.config["public"] else pair.public_be
        reply = msg_reply(token, public)[:int(self.config["reply_len"])]
        reply = reply + bytes(int(self.config["reply_len"]) - len(reply))
        out = self.sockets["alt"] if self.config["key_reply_from"] == "alt" else sock
        out.sendto(reply, addr)
        emit("offer", sock=self.sock_name(sock), src=addr_text(addr), public=data[5:37].hex(),
             replied_from=self.sock_name(out))

    def on_register(self, sock, plain, addr, key):
        sky_id, pin, mode = plain[5:21], plain[21:25], plain[29]
        local = endpoint_parse(plain[30:36])
        refuse = self.config["refuse"]
        result = 0 if refuse == "all" or addr[0] in refuse.split(",") else 1
        reserved = bytes.fromhex(self.config["reserved"])
        out = self.sockets["alt"] if self.config["ack_from"] == "alt" else sock
        out.sendto(crypt(key, msg_ack(reserved, result)), addr)
        if result:
            self.clients[sky_id] = {"addr": addr, "key": key, "token": plain[1:5], "pin": pin,
                                    "mode": mode, "local": local, "sock": sock}
        emit("register", sock=self.sock_name(sock), src=addr_text(addr), id=sky_id.hex(), pin=pin.hex(),
             mode=mode, local=addr_text(local), reserved=plain[25:29].hex(), result=result, key=key.hex(),
             token=plain[1:5].hex())

    def on_keepalive(self, sock, plain, addr, key):
        client = self.client_at(addr)
        emit("keepalive", src=addr_text(addr), id=client.hex() if client else "")
        if self.config["keepalive_ack"] == "1":
            sock.sendto(crypt(key, pad(bytes([KEEPALIVE_ACK]))), addr)

    def on_connect(self, sock, plain, addr, key):
        peer_id, pin = plain[5:21], plain[21:25]
        requester = self.client_at(addr)
        peer = self.clients.get(peer_id)
        if peer is None or requester is None:
            emit("connect", src=addr_text(addr), peer=peer_id.hex(), result="unknown")
            return
        if peer["pin"] != pin:
            sock.sendto(crypt(key, msg_wrong_pin(peer_id, pin)), addr)
            emit("connect", src=addr_text(addr), peer=peer_id.hex(), result="wrong_pin")
            return
        me = self.clients[requester]
        sock.sendto(crypt(key, msg_endpoints(peer["key"], peer["addr"], peer["local"])), addr)
        peer["sock"].sendto(crypt(peer["key"], msg_endpoints(me["key"], me["addr"], me["local"])), peer["addr"])
        emit("connect", src=addr_text(addr), peer=peer_id.hex(), result="endpoints")

    def on_forged_answer(self, where, plain, addr):
        fields = {"sock": where, "src": addr_text(addr), "type": plain[0], "token": plain[1:5].hex()}
        if plain[0] in (PUNCH, PUNCH_REPLY):
            fields["id"] = plain[5:21].hex()
        if plain[0] == PUNCH:
            fields["name"] = name_text(plain[53:90]).hex()
        if plain[0] == PUNCH_REPLY:
            fields["name"] = plain[21:58].hex()
            fields["key"] = plain[58:90].hex()
        emit("answer", **fields)

    def client_at(self, addr):
        for sky_id, c in self.clients.items():
            if c["addr"] == addr:
                return sky_id
        return None

    # ---- commands

    def command(self, line):
        name, f = parse_command(line)
        if name == "config":
            self.config.update(f)
            emit("configured")
        elif name == "inject":
            self.inject(f)
        else:
            emit("error", reason="command")

    def endpoint_arg(self, text):
        if text in self.sockets:
            return self.address(text)
        return parse_addr(text)

    def inject(self, f):
        client = self.clients.get(bytes.fromhex(f.get("to", "")))
        if client is None:
            emit("error", reason="no_client")
            return
        sock = self.sockets[f.get("from", "main")]
        if "raw" in f:
            data = bytes.fromhex(f["raw"])
        elif "random" in f:
            data = os.urandom(int(f["random"]))
        else:
            data = crypt(client["key"], self.build(f, client))
        for _ in range(int(f.get("repeat", "1"))):
            sock.sendto(data, client["addr"])
        emit("injected", len=len(data))

    def build(self, f, client):
        kind = int(f["type"])
        token = bytes.fromhex(f["token"]) if "token" in f else bytes(4)
        sky_id = bytes.fromhex(f.get("id", "ee" * 16))
        key = bytes.fromhex(f["key"]) if "key" in f else FORGE_KEY
        if "name_hex" in f:
            name = bytes.fromhex(f["name_hex"])
            name = name + bytes(NAME_FIELD - len(name))
        else:
            name = name_field(f.get("name", "forged"))
        if kind == PEER_ENDPOINTS:
            return msg_endpoints(key, self.endpoint_arg(f.get("first", "observer")),
                                 self.endpoint_arg(f.get("second", "observer")))
        if kind == PUNCH:
            return msg_punch(token, sky_id, key, name)
        if kind == PUNCH_REPLY:
            return msg_punch_reply(token, sky_id, name, key)
        if kind == PUNCH_CONFIRM:
            return msg_confirm(token)
        if kind == WRONG_PIN:
            return msg_wrong_pin(bytes.fromhex(f.get("peer", "dd" * 16)), bytes.fromhex(f.get("pin", "01020304")))
        if "plain" in f:
            return pad(bytes.fromhex(f["plain"]))
        return pad(bytes([kind & 0xff]))


# ---------------------------------------------------------------- peer

class Peer:
    """The USB server's side: registers, punches and answers punches as told."""

    def __init__(self, args):
        self.args = args
        self.server = parse_addr(args.server)
        self.sock = udp(args.bind)
        self.extra = udp(args.bind) if args.report_local == "extra" else None
        self.sky_id = bytes.fromhex(args.id)
        self.pin = bytes.fromhex(args.pin)
        self.mode = args.mode
        self.behaviour = args.behaviour
        self.key = None
        self.token = None
        self.client_key = None
        self.endpoints = None
        self.punch_answered = False
        self.reply_sent = False
        self.confirm_sent = False
        self.peer_confirmed = False
        self.client_reply_seen = False
        self.held_punch = None
        self.server_mode = None
        self.peer = None
        self.peer_id = b""
        self.peer_name = b""
        self.done = False
        self.handed = None

    def local_endpoint(self):
        report = self.args.report_local
        if report == "main":
            return self.sock.getsockname()
        if report == "extra":
            return self.extra.getsockname()
        return parse_addr(report)

    def register(self):
        pair = KeyPair()
        self.sock.settimeout(2.0)
        self.sock.sendto(msg_offer(pair.public_be), self.server)
        data, addr = self.sock.recvfrom(65536)
        if len(data) != SIZE or data[0] != KEY_REPLY:
            raise SystemExit("peer: no key reply")
        self.server = addr
        self.token = data[1:5]
        self.key = pair.shared_be(data[5:37])
        local = self.local_endpoint()
        self.sock.sendto(crypt(self.key, msg_register(self.token, self.sky_id, self.pin, bytes(4), self.mode,
                                                        local[0], local[1])), self.server)
        data, addr = self.sock.recvfrom(65536)
        plain = crypt(self.key, data, decrypt=True)
        if len(data) != SIZE or plain[0] != REGISTER_ACK or plain[9] == 0:
            raise SystemExit("peer: registration refused")
        self.sock.settimeout(None)
        emit("registered", port=self.sock.getsockname()[1], addr=addr_text(self.sock.getsockname()),
             key=self.key.hex(), token=self.token.hex(),
             extra=self.extra.getsockname()[1] if self.extra else 0)

    def send(self, message, key, to):
        self.sock.sendto(crypt(key, message), to)

    def punch_client(self):
        name = name_field(self.args.name)
        first, second = self.endpoints
        for target in (second, first):
            self.send(msg_punch(self.token, self.sky_id, self.key, name), self.client_key, target)
        emit("punched", first=addr_text(first), second=addr_text(second))

    def answer_punch(self, plain, addr):
        self.peer, self.peer_id = addr, plain[5:21]
        self.peer_name, self.client_key = plain[53:90], plain[21:53]
        self.send(msg_punch_reply(self.token, self.sky_id, plain[53:90], self.key), self.client_key, addr)
        self.punch_answered = self.reply_sent = True
        emit("replied", to=addr_text(addr))

    def crossed(self):
        self.server_mode = 1 if self.mode == 0 else 0

    def run(self):
        self.register()
        commands = Commands()
        interval = self.args.keepalive_ms / 1000.0
        next_keepalive = time.monotonic() + interval if interval else None
        while not commands.closed:
            watched = [0] + ([self.sock] if self.handed is None else []) + ([self.extra] if self.extra else [])
            timeout = max(0.0, next_keepalive - time.monotonic()) if next_keepalive else 1.0
            readable, _, _ = select.select(watched, [], [], timeout)
            if next_keepalive and time.monotonic() >= next_keepalive and not self.done:
                self.send(msg_keepalive(self.token), self.key, self.server)
                next_keepalive = time.monotonic() + interval
            for r in readable:
                if r == 0:
                    for line in commands.read():
                        self.command(line)
                elif r is self.extra:
                    data, addr = r.recvfrom(65536)
                    plain = crypt(self.key, data, decrypt=True) if len(data) == SIZE else b"\0"
                    emit("rx", sock="extra", src=addr_text(addr), type=plain[0], len=len(data))
                else:
                    data, addr = r.recvfrom(65536)
                    self.datagram(data, addr)
        if self.handed is not None:
            self.handed.wait()

    def datagram(self, data, addr):
        plain = crypt(self.key, data, decrypt=True) if len(data) == SIZE else b"\0"
        kind = plain[0]
        if self.done or kind not in (PEER_ENDPOINTS, PUNCH, PUNCH_REPLY, PUNCH_CONFIRM, KEEPALIVE_ACK):
            # After the path is made the socket carries the session: echo what comes,
            # apart from late rendezvous messages.
            emit("datagram", src=addr_text(addr), len=len(data), hex=data[:64].hex())
            if self.done and len(data) != SIZE:
                self.sock.sendto(data, addr)
            return
        if kind == KEEPALIVE_ACK:
            return
        emit("rx", sock="main", src=addr_text(addr), type=kind,
             name=name_text(plain[53:90]).hex() if kind == PUNCH else "")
        if kind == PEER_ENDPOINTS and addr == self.server:
            self.client_key = plain[5:37]
            self.endpoints = (endpoint_parse(plain[37:43]), endpoint_parse(plain[43:49]))
            emit("endpoints", first=addr_text(self.endpoints[0]), second=addr_text(self.endpoints[1]))
            if self.behaviour in ("auto", "confirm", "cross"):
                self.punch_client()
        elif kind == PUNCH:
            self.on_punch(plain, addr)
        elif kind == PUNCH_REPLY:
            self.on_punch_reply(plain, addr)
        elif kind == PUNCH_CONFIRM and self.reply_sent:
            self.server_mode = 1
            self.peer_confirmed = True
        self.check_done()

    def on_punch(self, plain, addr):
        if self.punch_answered or self.behaviour in ("confirm", "silent"):
            return
        if self.behaviour == "cross":
            # Holds the answer back until the client has answered our punch.
            if self.held_punch is None:
                self.held_punch = (plain, addr)
            if self.client_reply_seen:
                self.answer_punch(*self.held_punch)
                self.crossed()
            return
        if self.behaviour == "cross-fast":
            # Our punch and our answer to the client's punch go out back to back.
            self.client_key = plain[21:53]
            self.send(msg_punch(self.token, self.sky_id, self.key, name_field(self.args.name)),
                      self.client_key, addr)
        self.answer_punch(plain, addr)

    def on_punch_reply(self, plain, addr):
        self.peer_confirmed = True
        if self.reply_sent:
            self.crossed()
            return
        if self.punch_answered:
            return
        if self.behaviour == "cross":
            self.client_reply_seen = True
            if self.held_punch is not None:
                self.answer_punch(*self.held_punch)
                self.crossed()
            return
        self.peer, self.peer_id = addr, plain[5:21]
        self.peer_name, self.client_key = plain[21:58], plain[58:90]
        self.send(msg_confirm(self.token), self.client_key, addr)
        self.punch_answered = self.confirm_sent = True
        self.server_mode = 0
        emit("confirmed", to=addr_text(addr))

    def check_done(self):
        if self.done or not self.peer_confirmed or not (self.reply_sent or self.confirm_sent):
            return
        if self.server_mode is None:
            return
        self.done = True
        emit("done", server_mode=self.server_mode, peer=addr_text(self.peer), peer_id=self.peer_id.hex(),
             peer_name=name_text(self.peer_name).hex(), port=self.sock.getsockname()[1],
             fd=self.sock.fileno(), client_key=self.client_key.hex())

    def command(self, line):
        name, f = parse_command(line)
        if name == "exec":
            # Hands the punched socket to another program, which gets its number for "{fd}".
            command = line.split(None, 1)[1].replace("{fd}", str(self.sock.fileno()))
            self.handed = subprocess.Popen(["/bin/sh", "-c", command], pass_fds=[self.sock.fileno()])
            emit("handed", fd=self.sock.fileno(), pid=self.handed.pid)
        elif name == "send":
            self.sock.sendto(bytes.fromhex(f["hex"]), parse_addr(f["to"]))
            emit("sent")
        else:
            emit("error", reason="command")


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="role", required=True)
    s = sub.add_parser("server")
    s.add_argument("--bind", default="127.0.0.2")
    s.add_argument("--reserved", default="a1b2c3d4")
    p = sub.add_parser("peer")
    p.add_argument("--server", required=True)
    p.add_argument("--bind", default="127.0.0.5")
    p.add_argument("--id", required=True)
    p.add_argument("--pin", required=True)
    p.add_argument("--mode", type=int, default=1)
    p.add_argument("--name", default="server")
    p.add_argument("--behaviour", default="auto",
                   choices=["auto", "reply-only", "confirm", "cross", "cross-fast", "silent"])
    p.add_argument("--report-local", default="main")
    p.add_argument("--keepalive-ms", type=int, default=0)
    args = parser.parse_args()
    try:
        (Server(args) if args.role == "server" else Peer(args)).run()
    except (BrokenPipeError, KeyboardInterrupt):
        pass


if __name__ == "__main__":
    main()
