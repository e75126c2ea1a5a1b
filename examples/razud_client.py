"""The link of the lab scripts in this folder to the measurement server: one JSON line each way, each request with an
id of its own that its answer must carry, and the settings that bound it (RAZUD_HOST, RAZUD_PORT,
RAZUD_REQUEST_TIMEOUT, RAZUD_MAX_ANSWER_BYTES), read as the system's own clients read them. Whatever the server or
the link does wrong is raised in the kinds and words of the system's own client. Python's standard library only.
"""
import json
import math
import os
import re
import socket
import sys
import time

# The settings, read as the system's own clients read them.
DEFAULT_REQUEST_TIMEOUT = 600.0
LONGEST_WAIT = 1e9  # seconds; a longer setting waits this long
DEFAULT_MAX_ANSWER_BYTES = 64 << 20
MOST_ANSWER_BYTES = 1 << 30

_SPACE = " \t\n\v\f\r"
_DECIMAL = re.compile(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?")
_HEX = re.compile(r"[+-]?0[xX]([0-9a-fA-F]+\.?[0-9a-fA-F]*|\.[0-9a-fA-F]+)([pP][+-]?[0-9]+)?")
_INTEGER = re.compile(r"-?[0-9]+")


def setting(name):
    """The variable's text, or None when it is unset or empty."""
    return os.environ.get(name) or None


def refused(name, text, what, default):
    print(f"UserWarning: {name} must be {what}, not {text!r}; using the default {default}", file=sys.stderr)


def number(text):
    """A C number's text (leading white space, a decimal or hexadecimal number, nothing after it) as a float, or
    None."""
    body = text.lstrip(_SPACE)
    try:
        if _DECIMAL.fullmatch(body):
            return float(body)
        if _HEX.fullmatch(body):
            return float.fromhex(body)
    except OverflowError:
        return math.inf
    return None


def whole_number(text):
    """A whole number's text (one leading "+" or "-", then decimal digits, nothing else) of 64 bits as an int, or
    None."""
    digits = text[1:] if len(text) > 1 and text[0] == "+" else text
    if not _INTEGER.fullmatch(digits):
        return None
    # Beyond 64 bits it is no setting's number (and Python turns down very long texts).
    return int(digits) if len(digits.lstrip("-0")) <= 19 else None


def request_timeout():
    """RAZUD_REQUEST_TIMEOUT: the seconds a request may wait on the server, a positive finite number (default 600);
    anything else is warned of and the default used."""
    text = setting("RAZUD_REQUEST_TIMEOUT")
    if text is None:
        return DEFAULT_REQUEST_TIMEOUT
    seconds = number(text)
    if seconds is not None and math.isfinite(seconds) and seconds > 0:
        return seconds
    refused("RAZUD_REQUEST_TIMEOUT", text, "a positive number of seconds", repr(DEFAULT_REQUEST_TIMEOUT))
    return DEFAULT_REQUEST_TIMEOUT


def max_answer_bytes():
    """RAZUD_MAX_ANSWER_BYTES: the longest answer line read, a whole number from 1 to 1 GiB (default 64 MiB);
    anything else is warned of and the default used."""
    name = "RAZUD_MAX_ANSWER_BYTES"
    text = setting(name)
    if text is None:
        return DEFAULT_MAX_ANSWER_BYTES
    value = whole_number(text)
    if value is not None and 1 <= value <= MOST_ANSWER_BYTES:
        return value
    refused(name, text, f"an integer from 1 to {MOST_ANSWER_BYTES}", DEFAULT_MAX_ANSWER_BYTES)
    return DEFAULT_MAX_ANSWER_BYTES


def address():
    """RAZUD_HOST and RAZUD_PORT (default 127.0.0.1:2088); a port that is no whole number from 1 to 65535 is an
    error."""
    host = setting("RAZUD_HOST") or "127.0.0.1"
    text = setting("RAZUD_PORT")
    if text is None:
        return host, 2088
    port = whole_number(text)
    if port is None or not 1 <= port <= 65535:
        raise ValueError(f"RAZUD_PORT must be a port number from 1 to 65535, not {text!r}")
    return host, port


def seconds_text(seconds):
    return str(int(seconds)) if seconds == math.floor(seconds) and seconds < 1e15 else repr(seconds)


def text_head(text, n=64):
    """How the client quotes what it was sent: the text itself when it has at most n characters, else its first n and
    its size."""
    return text if len(text) <= n else f"{text[:n]}... ({len(text.encode(errors='replace'))} bytes in all)"


class ServerError(RuntimeError):
    """The server's error answer to a request (its kind and message), in the words of the system's own client."""

    def __init__(self, method, kind, message):
        super().__init__(f"{method}: {kind}: {message}")
        self.method, self.kind, self.message = method, kind, message


class Server:
    """One link to the measurement server: one JSON line each way, each request with an id of its own, which its
    answer must carry. Connecting, and each request with its answer, take at most RAZUD_REQUEST_TIMEOUT seconds
    (default 600), whatever the server does; an answer longer than RAZUD_MAX_ANSWER_BYTES (default 64 MiB) is
    refused, and no more than that is ever held. Whatever the server does wrong ends the script in the words and
    kinds of the system's own client."""

    def __init__(self):
        host, port = address()
        self.where = f"the razud server at {host}:{port}"
        self.timeout = request_timeout()
        self.limit = max_answer_bytes()
        self.within = f"within {seconds_text(self.timeout)} s (RAZUD_REQUEST_TIMEOUT)"
        try:
            self.link = socket.create_connection((host, port), timeout=min(self.timeout, LONGEST_WAIT))
        except TimeoutError:
            raise TimeoutError(f"cannot connect to {self.where}: no answer {self.within}") from None
        except socket.gaierror as e:
            raise ConnectionError(f"cannot resolve the razud server address {host}:{port}: {e.strerror}") from None
        except OSError as e:
            raise ConnectionRefusedError(f"cannot connect to {self.where}: {e.strerror}") from None
        self.buffer = bytearray()
        self.last_id = 0

    def left(self, deadline):
        """The time left to `deadline`; past it, the request's wait has run out."""
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError
        return left

    def closed(self, error):
        self.link.close()
        raise error from None

    def send(self, line, method, deadline):
        sent = 0
        while sent < len(line):
            try:
                self.link.settimeout(self.left(deadline))
                sent += self.link.send(line[sent:])
            except TimeoutError:
                self.closed(TimeoutError(f"{self.where} took {sent} of the {len(line)} bytes of the request "
                                         f"{method!r} and no more {self.within}: it does not read; the link is closed"))
            except OSError:
                self.closed_while_sending(method, sent, len(line))

    def closed_while_sending(self, method, sent, size):
        """A server that closed the link while a request went out may have said why (a line longer than it reads):
        an error answer among what came is the request's error."""
        try:
            self.link.setblocking(False)
            while len(self.buffer) <= self.limit and (chunk := self.link.recv(1 << 16)):
                self.buffer += chunk
        except OSError:
            pass
        for line in bytes(self.buffer).split(b"\n")[:-1]:
            try:
                answer = json.loads(line)
                error = answer["error"]
                kind, message = error["kind"], error["message"]
            except (ValueError, TypeError, KeyError):
                continue
            self.closed(RuntimeError(f"{method}: {kind}: {message}; the link is closed"))
        self.closed(ConnectionError(f"{self.where} closed the link while the request {method!r} went out ({sent} of "
                                    f"{size} bytes sent)"))

    def read_line(self, method, deadline):
        """The next answer line, within the request's time."""
        scanned = 0
        while not 0 <= (end := self.buffer.find(b"\n", scanned)) <= self.limit:
            if len(self.buffer) > self.limit:
                self.closed(ValueError(f"{self.where} sent an answer to {method!r} longer than {self.limit} bytes "
                                       "(RAZUD_MAX_ANSWER_BYTES); the link is closed"))
            scanned = len(self.buffer)
            try:
                self.link.settimeout(self.left(deadline))
                # Never more than one byte past the longest answer.
                chunk = self.link.recv(min(1 << 20, self.limit + 1 - len(self.buffer)))
            except TimeoutError:
                if not self.buffer:
                    self.closed(TimeoutError(f"no answer from {self.where} to {method!r} {self.within}; the link is "
                                             "closed"))
                self.closed(TimeoutError(f"{self.where} began its answer to {method!r} and sent no more of it "
                                         f"{self.within}: {len(self.buffer)} bytes came; the link is closed"))
            except OSError:  # reset: the server closed the link, as without a word
                chunk = b""
            if not chunk:
                if not self.buffer:
                    self.closed(ConnectionError(f"{self.where} closed the link without answering {method!r}"))
                self.closed(ConnectionError(f"{self.where} closed the link in the middle of its answer to {method!r} "
                                            f"({len(self.buffer)} bytes came)"))
            self.buffer += chunk
        line = bytes(self.buffer[:end])
        del self.buffer[:end + 1]
        return line

    def call(self, method, *args):
        deadline = time.monotonic() + min(self.timeout, LONGEST_WAIT)
        self.last_id += 1
        asked = self.last_id
        self.send((json.dumps({"id": asked, "method": method, "args": list(args), "kwargs": {}}) + "\n").encode(),
                  method, deadline)
        line = self.read_line(method, deadline)
        try:
            answer = json.loads(line)
            if not isinstance(answer, dict):
                raise ValueError("a message must be a JSON object")
            if "error" in answer:
                error = answer["error"]
                if not (isinstance(error, dict) and isinstance(error.get("kind"), str)
                        and isinstance(error.get("message"), str)):
                    raise ValueError("malformed error answer")
            elif "result" not in answer:
                raise ValueError("answer holds neither a result nor an error")
        except ValueError as e:
            head = text_head(line.decode(errors="replace"))
            self.closed(ValueError(f"{self.where} answered {method!r} with a line that is no answer ({e}): "
                                   f"{head!r}; the link is closed"))
        came = answer.get("id")
        # An error without an id is the server's word on the link or on a line it could not read (too many links, a
        # line too long): it answers the request that meets it. Any other answer must carry the request's id: one
        # relabelled, or one to an earlier request again, is refused before anything is made of it.
        if not ("error" in answer and came is None):
            whole = type(came) is int and -(1 << 63) <= came < (1 << 63)
            if not (whole and came == asked):
                which = f"request {came}" if whole else f"a request of id {text_head(repr(came))}"
                self.closed(ValueError(f"{self.where} answered request {asked} ({method!r}) with its answer to "
                                       f"{which}: its answers are out of step with the requests; the link is closed"))
        if "error" in answer:
            raise ServerError(method, answer["error"]["kind"], answer["error"]["message"])
        return answer["result"]
