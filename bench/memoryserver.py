"""The server program for the memory scripts, started in their namespace: once it is ready, its
resident memory as /proc gives it."""
import subprocess
import tempfile
import time


class MemoryServer:
    def __init__(self, binary, ready):
        """Starts the program on a data folder of its own; returns once its debug log holds `ready`, and 2 s more."""
        folder = tempfile.mkdtemp()
        self.errors = folder + '/errors.txt'
        self.process = subprocess.Popen([binary, '--folder', folder], stdout=subprocess.DEVNULL,
                                        stderr=open(self.errors, 'w'))
        for _ in range(600):
            if ready in open(self.errors).read():
                break
            time.sleep(0.1)
        time.sleep(2)

    def resident_kb(self):
        for line in open('/proc/%d/status' % self.process.pid):
            if line.startswith('VmRSS'):
                return int(line.split()[1])

    def stop(self):
        self.process.terminate()
        self.process.wait()
