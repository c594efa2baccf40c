#!/usr/bin/env python3
"""The live page of ozra-host --http in a real browser (headless Chromium driven by Selenium).

elta-sim plays the demo's radar scenario on loopback (one target of it lives only a few seconds,
so that its deletion falls inside the test) and ozra-host runs the demo's radar device with
--http on a free port. The page must show the scenario's targets by id within 2 s of the API
having them, as many as /api/v1/targets lists, drop the target that the radar deleted, and read
"waiting to restart" in the device's row within 3 s of the simulator's death. A screenshot of
the page is saved. Exit status 77 (skipped) when the browser, its driver or Selenium is missing.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77


def skip(why):
    print("SKIPPED: " + why + " (scripts/bootstrap installs chromium, chromium-driver and python3-selenium)")
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
except ImportError:
    skip("python3-selenium is missing")


def free_port(kind):
    import socket
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def listening(port):
    """True when a TCP socket of this machine listens on the port (read from /proc, so nothing connects)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if len(fields) > 3 and fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                return True
    return False


def wait_until(what, predicate, timeout):
    """Polls predicate every 50 ms until it holds; its last value, or an AssertionError at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.1f s: %s" % (timeout, what))
        time.sleep(0.05)


def get_json(url):
    with urllib.request.urlopen(url, timeout=5) as r:
        return json.load(r)


def page_ids(driver):
    # Read in one script: the page redraws its maps, so elements found earlier go stale.
    return sorted(driver.execute_script(
        "return Array.from(document.querySelectorAll('g.target')).map((e) => e.dataset.id);"))


def api_ids(base):
    ids = []
    for radar in get_json(base + "api/v1/targets"):
        ids += [t["id"] for t in radar["targets"]]
    return sorted(ids)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--modules", required=True)
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--config", required=True)
    ap.add_argument("--screenshot", required=True)
    a = ap.parse_args()

    chromium = shutil.which("chromium")
    driver_bin = shutil.which("chromedriver")
    if chromium is None or driver_bin is None:
        skip("chromium or chromedriver is not on PATH")

    work = tempfile.mkdtemp(prefix="ozra-page-")
    procs = []
    driver = None
    try:
        with open(a.scenario) as f:
            scenario = json.load(f)
        scenario["timeline"] = []
        short = scenario["targets"][-1]
        short["appear"], short["lifetime"] = 0, 4
        scenario_path = os.path.join(work, "scenario.json")
        with open(scenario_path, "w") as f:
            json.dump(scenario, f)

        radar_port, udp_port = free_port(1), free_port(2)
        with open(a.config) as f:
            config = f.read()
        config = re.sub(r"(?m)^HTTP_PORT = .*$", "HTTP_PORT = %d" % radar_port, config)
        config = re.sub(r"(?m)^UDP_LISTEN_PORT = .*$", "UDP_LISTEN_PORT = %d" % udp_port, config)
        config += "EVENT_MOTION = yes\n"
        config_path = os.path.join(work, "radar.conf")
        with open(config_path, "w") as f:
            f.write(config)

        sim = subprocess.Popen([a.sim, "--scenario", scenario_path, "--port", str(radar_port), "--quiet",
                                "--duration", "120"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(sim)
        # Until elta-sim holds its port, the page's port 0 could be given that same port.
        wait_until("elta-sim listens on %d" % radar_port, lambda: listening(radar_port), 20)
        host_err = open(os.path.join(work, "host.err"), "w+")
        host = subprocess.Popen([a.host, "--modules", a.modules, "--config", config_path, "--http", "127.0.0.1:0",
                                 "--duration", "120"], stdout=subprocess.DEVNULL, stderr=host_err)
        procs.append(host)

        def served():
            host_err.seek(0)
            m = re.search(r"the page is at (http://127\.0\.0\.1:\d+/)", host_err.read())
            return m.group(1) if m else None
        base = wait_until("the host says where the page is", served, 20)

        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--window-size=1400,1000", "--user-data-dir=" + os.path.join(work, "profile")]:
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        driver = webdriver.Chrome(service=Service(executable_path=driver_bin), options=options)
        driver.set_page_load_timeout(20)
        if host.poll() is not None:
            host_err.seek(0)
            raise AssertionError("ozra-host ended: " + host_err.read())
        driver.get(base)

        # The scenario's first targets, on the page by id within 2 s of the API having them.
        wait_until("three targets in /api/v1/targets", lambda: len(api_ids(base)) >= 3, 20)
        ids = api_ids(base)
        wait_until("the page shows %s" % ids, lambda: set(ids) <= set(page_ids(driver)), 2)
        wait_until("the page's targets match /api/v1/targets", lambda: page_ids(driver) == api_ids(base), 5)
        # The target that lives 4 s is deleted by the radar and leaves the page.
        wait_until("a target deleted by the radar leaves the page",
                   lambda: len(set(ids) - set(page_ids(driver))) >= 1, 15)
        gone = set(ids) - set(page_ids(driver))
        assert not (gone & set(api_ids(base))), "the page dropped a target that the API still has"
        time.sleep(0.5)
        driver.save_screenshot(a.screenshot)
        print("page: %d targets shown, as in /api/v1/targets; %s left when the radar deleted it; screenshot %s"
              % (len(page_ids(driver)), ",".join(sorted(gone)), a.screenshot))

        # The radar dies: the device's row says so within 3 s.
        sim.send_signal(signal.SIGKILL)
        sim.wait(timeout=10)
        killed = time.monotonic()
        def row_state():
            text = driver.execute_script(
                "const c = document.querySelector('#device-00a1 td.state'); return c ? c.textContent : '';")
            return text if "waiting to restart" in text else None
        state = wait_until('"waiting to restart" in the device row', row_state, 3)
        print("device row %.2f s after the simulator's death: %s" % (time.monotonic() - killed, state))
        return 0
    finally:
        if driver is not None:
            driver.quit()
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
