"""The Release program started for a load script: its own loopback port, configuration and data
directory, output to a log file; shared by the load scripts (imported, not run)."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time


class ServerProcess:
    def __init__(self, binary, config, cpus="", prefix="corvantis-load-", wrap=()):
        """Starts `binary` with `config` (a dict; its network port is filled in) pinned to the
        taskset list `cpus` when given, under the command `wrap` when given (a tool such as
        heaptrack), and waits until it accepts connections."""
        self.work = tempfile.mkdtemp(prefix=prefix)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        config = dict(config)
        config["network"] = dict(config.get("network", {}), port=self.port)
        path = os.path.join(self.work, "config.json")
        with open(path, "w") as f:
            json.dump(config, f)
        command = list(wrap) + [binary, "--config", path]
        if cpus:
            command = ["taskset", "-c", cpus] + command
        self.log_path = os.path.join(self.work, "server.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(command, env=dict(os.environ, ProgramData=self.work, CORVANTIS_LOG="warn"),
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.pid = self.proc.pid
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port)).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("server did not start")

    def end(self):
        """SIGINT, and SIGKILL if it has not ended within 10 s."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def cleanup(self, levels=("ERROR",)):
        """Stops the server, prints how many log lines had one of `levels`, removes its directory."""
        self.end()
        self.log.close()
        with open(self.log_path) as f:
            lines = [line.strip() for line in f if any(level in line for level in levels)]
        if lines:
            print(f"server logged {len(lines)} lines of {'/'.join(levels)}, first: {lines[0]}")
        shutil.rmtree(self.work, ignore_errors=True)
