#!/usr/bin/python3
"""FTP server for the download tests: serves a folder read-only on 127.0.0.1 to the users "root" and
"veyra" with the password in FTP_TEST_PASSWORD, logs every command (the password masked) to a file,
and can misbehave by script: extra listing entries that exist nowhere (hostile names), files
whose transfer stalls, and a data channel that trickles.

Usage: ftp_test_server.py ROOT_FOLDER PORT COMMAND_LOG [SCRIPT_JSON]
Prints "READY" on a line of its own once it accepts connections. Stop it with SIGTERM.

The script is a JSON object: {"extra": {"/dir": [{"name": "...", "type": "file" | "dir",
"size": N}]}, "stall": ["name", ...], "trickle": N}; "extra" keys are listed folders as the client
sees them; "trickle" (when above 0) sends listings and files at about N bytes a second.
"""
import json
import logging
import os
import signal
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

SCRIPT = {"extra": {}, "stall": [], "trickle": 0}


class ScriptedFS(AbstractedFS):
    def format_list(self, basedir, listing, ignore_err=True):
        for line in super().format_list(basedir, listing, ignore_err):
            yield line
        virtual = self.fs2ftp(basedir)
        for entry in SCRIPT["extra"].get(virtual, []):
            mode = "drwxr-xr-x" if entry.get("type") == "dir" else "-rw-r--r--"
            line = "%s   1 owner    group %10d Jan 01 00:00 %s\r\n" % (
                mode, entry.get("size", 0), entry["name"])
            yield line.encode("utf8", "surrogateescape")


class LoggingHandler(FTPHandler):
    command_log = None

    def pre_process_command(self, line, cmd, arg):
        shown = cmd if cmd == "PASS" else line
        with open(self.command_log, "a", encoding="utf8", errors="backslashreplace") as log:
            log.write(shown + "\n")
        super().pre_process_command(line, cmd, arg)

    def ftp_RETR(self, file):
        if os.path.basename(file) in SCRIPT["stall"]:
            # The data channel never opens: the client has to give up by its own time-out.
            time.sleep(60)
            return
        return super().ftp_RETR(file)


def main():
    root, port, command_log = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if len(sys.argv) > 4:
        with open(sys.argv[4], encoding="utf8") as f:
            SCRIPT.update(json.load(f))
    password = os.environ.get("FTP_TEST_PASSWORD", "")
    logging.basicConfig(level=logging.CRITICAL)
    authorizer = DummyAuthorizer()
    for user in ("root", "veyra"):
        authorizer.add_user(user, password, root, perm="elr")
    LoggingHandler.authorizer = authorizer
    LoggingHandler.abstracted_fs = ScriptedFS
    LoggingHandler.command_log = command_log
    LoggingHandler.auth_failed_timeout = 0
    if SCRIPT["trickle"] > 0:
        ThrottledDTPHandler.write_limit = int(SCRIPT["trickle"])
        LoggingHandler.dtp_handler = ThrottledDTPHandler
    server = FTPServer(("127.0.0.1", port), LoggingHandler)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print("READY", flush=True)
    server.serve_forever(handle_exit=False)


if __name__ == "__main__":
    main()
