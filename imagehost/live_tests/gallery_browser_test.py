#!/usr/bin/python3
"""Loads the gallery at "/" of a running imagehost in Debian's Chromium and
checks what a visitor would see: every thumbnail decodes, every link on the
page answers with an image, and the console stays free of errors.

    gallery_browser_test.py IMAGEHOST SAMPLES_PROGRAM [SCREENSHOT.png]

Chromium is driven through ChromeDriver with Debian's Selenium (packages
chromium, chromium-driver, python3-selenium): nothing is downloaded. The root
holds the generated samples and copies under names that need escaping in
HTML and in URLs. Exits non-zero on any failure.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

CHROMIUM = '/usr/bin/chromium'
CHROMEDRIVER = '/usr/bin/chromedriver'
# Without the background-networking flags Chromium keeps trying to reach
# Google's hosts, which a closed network refuses.
CHROMIUM_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
                  '--no-first-run', '--disable-background-networking',
                  '--disable-component-update', '--disable-sync', '--window-size=1200,800']
AWKWARD_NAMES = [
    ('landscape.png', 'with space & ampersand.png'),
    ('landscape.png', 'quote"double\'single.png'),
    ('portrait.jpg', 'hash#and?query=1%25.jpg'),
    ('banner.gif', 'ünïcødé 😀.gif'),
    ('portrait.jpg', 'sub folder/<angle>+plus.jpg'),
]
IMAGE_NAME = re.compile(r'\.(png|jpe?g|gif|bmp|tiff?|webp)$', re.IGNORECASE)

# Brings one lazy thumbnail into view and reports, once it has loaded or
# failed, [loading, naturalWidth, alt].
THUMBNAIL_SCRIPT = '''
const img = document.images[arguments[0]];
const done = arguments[arguments.length - 1];
const report = () => done([img.loading, img.naturalWidth, img.alt]);
img.scrollIntoView();
if (img.complete) {
  report();
} else {
  img.addEventListener('load', report, {once: true});
  img.addEventListener('error', report, {once: true});
}
'''
# Fetches every link and reports [href, status, content type] for each.
LINKS_SCRIPT = '''
const done = arguments[arguments.length - 1];
const hrefs = [...document.querySelectorAll('a[href]')].map((a) => a.href)
    .filter((href) => !href.endsWith('/metrics'));
Promise.all(hrefs.map(async (href) => {
  const answer = await fetch(href);
  return [href, answer.status, answer.headers.get('content-type') || ''];
})).then(done, (error) => done([['fetch', 0, String(error)]]));
'''

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def count_images(folder):
    return sum(1 for _, _, files in os.walk(folder) for name in files if IMAGE_NAME.search(name))


def start_server(imagehost, root):
    server = subprocess.Popen([imagehost, '--root', root, '--listen', '127.0.0.1', '--port', '0'],
                              stdout=subprocess.PIPE, text=True)
    # Lines about the module's settings or the workers' confinement may
    # come before the one that says where the server listens.
    said = ''
    match = None
    for _ in range(4):
        line = server.stdout.readline()
        said += line
        match = re.search(r'listening on (http://127\.0\.0\.1:\d+)/', line)
        if match or not line:
            break
    if not match:
        server.kill()
        raise RuntimeError('imagehost did not start: ' + said)
    # The access log must never fill the pipe.
    threading.Thread(target=server.stdout.read, daemon=True).start()
    return server, match.group(1)


def visit(driver, base, root, expected, screenshot):
    driver.get(base + '/')
    check(root not in driver.page_source, "the page shows the root's absolute path")

    # Lazy thumbnails load as they come into view: bring each one in and wait
    # for it to finish, loaded or broken.
    count = driver.execute_script('return document.images.length')
    check(count == expected, f'{count} thumbnails for {expected} images')
    for index in range(count):
        loading, width, alt = driver.execute_async_script(THUMBNAIL_SCRIPT, index)
        check(loading == 'lazy', f'thumbnail {alt} is not lazy')
        check(width > 0, f'thumbnail {alt} did not decode (naturalWidth {width})')

    # Every link leads to an image the server converts.
    answers = driver.execute_async_script(LINKS_SCRIPT)
    check(len(answers) == expected * 6, f'{len(answers)} image links for {expected} images')
    for href, status, content_type in answers:
        check(status == 200 and content_type.startswith('image/'),
              f'{href}: {status} {content_type}')

    if screenshot:
        # Again, so that the counters show the visit.
        driver.refresh()
        for index in range(driver.execute_script('return document.images.length')):
            driver.execute_async_script(THUMBNAIL_SCRIPT, index)
        driver.execute_script('window.scrollTo(0, 0)')
        driver.save_screenshot(screenshot)

    # Console errors, uncaught exceptions and failed loads (a 404 for an
    # image among them) all come to the browser log as SEVERE.
    for entry in driver.get_log('browser'):
        check(entry['level'] != 'SEVERE', f"console: {entry['message']}")
    print(f'gallery: {count} thumbnails decoded, {len(answers)} links answered')


def main():
    if len(sys.argv) < 3:
        print('usage: gallery_browser_test.py IMAGEHOST SAMPLES_PROGRAM [SCREENSHOT.png]',
              file=sys.stderr)
        return 2
    imagehost, samples = sys.argv[1], sys.argv[2]
    screenshot = sys.argv[3] if len(sys.argv) > 3 else None
    work = tempfile.mkdtemp(prefix='gallery-browser-')
    root = os.path.join(work, 'images')
    server = None
    driver = None
    try:
        subprocess.run([samples, root], check=True, stdout=subprocess.DEVNULL)
        for source, copy in AWKWARD_NAMES:
            os.makedirs(os.path.dirname(os.path.join(root, copy)), exist_ok=True)
            shutil.copyfile(os.path.join(root, source), os.path.join(root, copy))
        expected = count_images(root)
        server, base = start_server(imagehost, root)

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in CHROMIUM_FLAGS + [f'--user-data-dir={os.path.join(work, "profile")}']:
            options.add_argument(flag)
        options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
        driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        driver.set_script_timeout(60)
        visit(driver, base, root, expected, screenshot)
    except Exception as error:  # anything unexpected is a failure, with its text
        failures.append(f'{type(error).__name__}: {error}')
    finally:
        if driver is not None:
            driver.quit()
        if server is not None and server.poll() is None:
            # A clean stop exits 0; a sanitizer's report would not.
            server.terminate()
            code = server.wait(timeout=30)
            check(code == 0, f'imagehost exited with {code}')
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print('FAILED:', failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
