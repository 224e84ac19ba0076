#!/usr/bin/env python3
"""The account owner's web page in a real browser (Chromium, headless, driven by Selenium)
against a real rovak-server on 127.0.0.1, with a real `rovak` syncing a machine beside it.

One browser session walks the page as a player would: a wrong password, signing in, the game a
machine synced, downloading a save, a change without the page's token refused, restoring an
older version that the machine's next sync then downloads, the page on a phone's screen,
changing the password, signing out.

Exit status 77 (skipped) only where Chromium is not installed; anything else missing is a failure.
"""

import argparse
import base64
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SKIPPED = 77
PHONE_WIDTH = 390


def chromium_binary():
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    return None


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def wait_for(condition, what, timeout=10.0):
    """`condition`'s first true value; a page still loading (its elements gone or not there
    yet) counts as not yet."""
    from selenium.common.exceptions import WebDriverException
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = condition()
        except WebDriverException:
            value = None
        if value:
            return value
        time.sleep(0.05)
    raise Failure("timed out waiting for " + what)


class Server:
    def __init__(self, binary, folder):
        self.db = os.path.join(folder, "server.db")
        added = subprocess.run(
            [binary, "account", "add", "jugador", "--db", self.db, "--pbkdf2-iterations", "1000"],
            input=b"secret\n", capture_output=True)
        check(added.returncode == 0, "account add: " + added.stderr.decode())
        port_file = os.path.join(folder, "port")
        self.log = open(os.path.join(folder, "server.log"), "wb")
        self.process = subprocess.Popen(
            [binary, "serve", "--listen", "127.0.0.1:0", "--db", self.db, "--port-file", port_file,
             "--pbkdf2-iterations", "1000", "--failed-login-delay-ms", "0", "--new-login-checks", "0"],
            stdout=subprocess.DEVNULL, stderr=self.log)
        text = wait_for(lambda: os.path.exists(port_file) and open(port_file).read().strip(),
                        "the server's port")
        self.url = "http://127.0.0.1:" + text

    def status(self, path, usuari, contrasenya):
        request = urllib.request.Request(self.url + path)
        token = base64.b64encode((usuari + ":" + contrasenya).encode()).decode()
        request.add_header("Authorization", "Basic " + token)
        try:
            with urllib.request.urlopen(request) as answer:
                return answer.status
        except urllib.error.HTTPError as error:
            return error.code

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.log.close()


class Machine:
    """A machine with the real command line, its own home and one game's save folder."""

    def __init__(self, binary, folder, url):
        self.binary = binary
        self.home = os.path.join(folder, "machine")
        self.saves = os.path.join(self.home, "saves", "Joc")
        os.makedirs(self.saves)
        config = os.path.join(self.home, "xdg", "rovak")
        os.makedirs(config)
        with open(os.path.join(config, "config.toml"), "w") as out:
            out.write('[server]\nurl = "%s"\nusuari = "jugador"\ncontrasenya = "secret"\n\n'
                      '[videojocs_habilitats]\n\n[[videojocs_habilitats.list]]\nnom = "Joc"\n'
                      'path = "%s"\npartides_guardades = []\n' % (url, self.saves))

    def write(self, name, content):
        with open(os.path.join(self.saves, name), "wb") as out:
            out.write(content)

    def read(self, name):
        with open(os.path.join(self.saves, name), "rb") as found:
            return found.read()

    def sync(self):
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, "xdg"),
                   XDG_DATA_HOME=os.path.join(self.home, "data"))
        done = subprocess.run([self.binary, "-s"], env=env, capture_output=True, timeout=60)
        check(done.returncode == 0, "rovak -s: " + done.stdout.decode() + done.stderr.decode())


def start_browser(chromium, downloads):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=%d,900" % PHONE_WIDTH, "--lang=ca"):
        options.add_argument(argument)
    options.add_experimental_option("prefs", {
        "download.default_directory": downloads, "download.prompt_for_download": False})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
    return driver


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--client", required=True)
    parser.add_argument("--output", required=True, help="folder for the screenshots")
    args = parser.parse_args()

    chromium = chromium_binary()
    if chromium is None:
        print("SKIP: Chromium is not installed (scripts/install-deps.sh installs it)")
        return SKIPPED
    from selenium.webdriver.common.by import By

    os.makedirs(args.output, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="rovak-browser-")
    server = Server(args.server, folder)
    driver = None
    try:
        machine = Machine(args.client, folder, server.url)
        first = bytes(range(256)) * 12 + b"primera"
        second = os.urandom(5000)
        machine.write("partida1.sav", first)
        machine.sync()
        machine.write("partida1.sav", second)
        machine.sync()

        downloads = os.path.join(folder, "baixades")
        os.makedirs(downloads)
        driver = start_browser(chromium, downloads)
        find = driver.find_element

        def text():
            return find(By.TAG_NAME, "body").text

        def sign_in(contrasenya):
            find(By.NAME, "nom").clear()
            find(By.NAME, "nom").send_keys("jugador")
            find(By.NAME, "contrasenya").send_keys(contrasenya)
            find(By.CSS_SELECTOR, "form[action='/web/entra'] button").click()

        driver.get(server.url + "/")
        check(driver.current_url == server.url + "/web/", "/ leads to the page: " + driver.current_url)
        sign_in("incorrecta")
        wait_for(lambda: "El nom o la contrasenya no són correctes" in text(), "a wrong password told")
        sign_in("secret")
        wait_for(lambda: "Jocs" in find(By.TAG_NAME, "h1").text, "the games page")

        # The game that the machine synced, with its save, in the page's own style.
        find(By.LINK_TEXT, "Joc").click()
        wait_for(lambda: "partida1.sav" in text(), "the synced save")
        button = find(By.CSS_SELECTOR, ".accions .boto")
        check(button.value_of_css_property("border-radius") not in ("", "0px"),
              "the style sheet applies")
        check("5,0 kB" in text(), "the save's size is shown: " + text())

        # Downloaded, the save is the machine's bytes.
        button.click()
        saved = os.path.join(downloads, "partida1.sav")
        wait_for(lambda: os.path.exists(saved) and not any(n.endswith(".crdownload")
                                                           for n in os.listdir(downloads)),
                 "the download")
        with open(saved, "rb") as got:
            check(got.read() == second, "the downloaded bytes are the save's")

        # A form of the page's, sent without its CSRF token, is refused and changes nothing.
        driver.execute_script(
            "var form = document.querySelector(\"form[action$='/esborra']\");"
            "form.querySelector('input[name=csrf]').remove();"
            "form.removeAttribute('data-confirma');"
            "form.submit();")
        wait_for(lambda: "no venia d'aquesta pàgina" in text(), "the refusal of a change without the token")
        driver.get(server.url + "/web/videojocs/Joc")
        check("partida1.sav" in text() and "Esborrada" not in text(), "the save is still there")
        # The older version made current; the machine's next sync brings it down.
        find(By.CSS_SELECTOR, "details.historial summary").click()
        find(By.CSS_SELECTOR, "form[action$='/restaura'] button").click()
        alert = wait_for(lambda: _alert(driver), "the script's question before restoring")
        alert.accept()
        wait_for(lambda: "S'ha restaurat la versió" in text(), "the restore's confirmation")
        machine.sync()
        check(machine.read("partida1.sav") == first, "rovak -s downloaded the restored version")

        # On a phone's screen: nothing wider than the screen.
        driver.set_window_size(PHONE_WIDTH, 900)
        for name, path in (("joc", "/web/videojocs/Joc"), ("jocs", "/web/"),
                           ("contrasenya", "/web/contrasenya")):
            driver.get(server.url + path)
            if name == "joc":
                find(By.CSS_SELECTOR, "details.historial summary").click()
            overflow = driver.execute_script(
                "return [document.documentElement.scrollWidth, document.documentElement.clientWidth];")
            check(overflow[0] <= overflow[1], "%s overflows a %d px screen: %r" % (path, PHONE_WIDTH, overflow))
            driver.save_screenshot(os.path.join(args.output, "%s-%dpx.png" % (name, PHONE_WIDTH)))

        # The password, changed from the page, is the one machines must use from now on.
        find(By.NAME, "actual").send_keys("secret")
        find(By.NAME, "nova").send_keys("nova clau")
        find(By.NAME, "repeteix").send_keys("nova clau")
        find(By.CSS_SELECTOR, "form[action='/web/contrasenya'] button").click()
        wait_for(lambda: "S'ha canviat la contrasenya" in text(), "the password change's confirmation")
        check(server.status("/api/v1/videojocs", "jugador", "secret") == 401, "the old password is refused")
        check(server.status("/api/v1/videojocs", "jugador", "nova clau") == 200, "the new password works")

        # Signed out, the account's pages lead back to the sign-in.
        find(By.CSS_SELECTOR, "form[action='/web/surt'] button").click()
        wait_for(lambda: "Heu sortit" in text(), "the sign-out's confirmation")
        driver.get(server.url + "/web/videojocs/Joc")
        check(find(By.NAME, "contrasenya") is not None and "partida1.sav" not in text(),
              "signed out, the game's page is not shown")

        # The page's own files load under its Content-Security-Policy: the browser blocked nothing.
        blocked = [entry["message"] for entry in driver.get_log("browser")
                   if "Content Security Policy" in entry["message"] or "Refused" in entry["message"]]
        check(not blocked, "the browser blocked: %r" % blocked)
    except Failure as failure:
        print("FAIL: %s" % failure)
        if driver is not None:
            driver.save_screenshot(os.path.join(args.output, "fallada.png"))
        return 1
    finally:
        if driver is not None:
            driver.quit()
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)
    print("browser test passed; screenshots in " + args.output)
    return 0


def _alert(driver):
    from selenium.common.exceptions import NoAlertPresentException
    try:
        alert = driver.switch_to.alert
        alert.text  # raises while there is none
        return alert
    except NoAlertPresentException:
        return None


if __name__ == "__main__":
    sys.exit(main())
