#!/usr/bin/python3
"""Scrapes /metrics of a running imagehost and reads it with the Prometheus
client's own text parser (Debian's python3-prometheus-client), after a
known series of requests.

    metrics_scrape_test.py IMAGEHOST SAMPLES_PROGRAM MODULE

Runs the server twice: once with a copy of the module whose Quarvo.setting
is accepted, for every figure, and once with one its Loaded refuses, for the
load result. Exits non-zero on any failure.
"""
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

GOOD_SETTING = """<?xml version="1.0" encoding="UTF-8"?>
<Quarvo><MemoryMax>8</MemoryMax></Quarvo>
"""
REFUSED_SETTING = """<?xml version="1.0" encoding="UTF-8"?>
<Quarvo><MemoryMax>-1</MemoryMax></Quarvo>
"""
# One exposition line: a comment, or a sample with optional labels.
SAMPLE_LINE = re.compile(
    r'^[a-zA-Z_:][a-zA-Z0-9_:]*(\{[a-zA-Z_][a-zA-Z0-9_]*="[^"\\\n]*"'
    r'(,[a-zA-Z_][a-zA-Z0-9_]*="[^"\\\n]*")*\})? '
    r'(-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?|[+-]Inf|NaN)$')
COMMENT_LINE = re.compile(r'^# (HELP|TYPE) imagehost_[a-z_]+ .+$')

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


class Server:
    """imagehost on a free port, stopped with SIGTERM on exit."""

    def __init__(self, imagehost, root, module):
        self.process = subprocess.Popen(
            [imagehost, '--root', root, '--listen', '127.0.0.1', '--port', '0',
             '--module', module],
            stdout=subprocess.PIPE, text=True)
        # Lines about the module's settings or the workers' confinement may
        # come before the one that says where the server listens.
        said = ''
        match = None
        for _ in range(4):
            line = self.process.stdout.readline()
            said += line
            match = re.search(r'listening on (http://127\.0\.0\.1:\d+)/', line)
            if match or not line:
                break
        if not match:
            self.process.kill()
            raise RuntimeError('imagehost did not start: ' + said)
        self.base = match.group(1)
        self.startLine = line
        # The access log must never fill the pipe.
        threading.Thread(target=self.process.stdout.read, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        # A clean stop exits 0; a sanitizer's report would not.
        self.process.terminate()
        code = self.process.wait(timeout=30)
        check(code == 0, f'imagehost exited with {code}')

    def get(self, path):
        try:
            with urllib.request.urlopen(self.base + path) as answer:
                return answer.status, answer.headers.get('Content-Type'), answer.read()
        except urllib.error.HTTPError as error:
            return error.code, error.headers.get('Content-Type'), error.read()


def scrape(server):
    status, content_type, body = server.get('/metrics')
    check(status == 200, f'/metrics answered {status}')
    check(content_type == 'text/plain; version=0.0.4; charset=utf-8',
          f'/metrics Content-Type {content_type}')
    text = body.decode('utf-8')
    for line in text.splitlines():
        check(bool(COMMENT_LINE.match(line) or SAMPLE_LINE.match(line)), f'bad line: {line!r}')
    families = {family.name: family for family in text_string_to_metric_families(text)}
    samples = {}
    for family in families.values():
        check(family.name.startswith('imagehost_'), f'{family.name} lacks the prefix')
        for sample in family.samples:
            key = (sample.name, tuple(sorted(sample.labels.items())))
            check(key not in samples, f'{key} appears twice')
            samples[key] = sample.value
    return families, samples


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))))


def scrape_when(server, done):
    """Scrapes until done(samples): a response reaches the client just before
    the server counts it. Bounded: gives the last scrape after 10 s. Also
    gives how many scrapes came before the last: each is a 200 the last may
    or may not count yet."""
    give_up = time.monotonic() + 10
    earlier = 0
    while True:
        families, samples = scrape(server)
        if done(samples) or time.monotonic() > give_up:
            return families, samples, earlier
        earlier += 1
        time.sleep(0.01)


def module_copy(work, name, module, setting):
    folder = os.path.join(work, name)
    os.makedirs(folder)
    shutil.copy(module, folder)
    with open(os.path.join(folder, 'Quarvo.setting'), 'w', encoding='utf-8') as file:
        file.write(setting)
    return os.path.join(folder, os.path.basename(module))


def check_figures(server):
    thumbnail = '/landscape.png?format=jpeg&width=64'
    for path, expected in ((thumbnail, 200), (thumbnail, 200), ('/missing.png', 404),
                           ('/landscape.png?width=0', 400)):
        status, _, _ = server.get(path)
        check(status == expected, f'{path} answered {status}, not {expected}')

    def all_counted(s):
        status = lambda code: value(s, 'imagehost_http_requests_total', code=code) or 0
        cache = lambda outcome: value(s, 'imagehost_cache_requests_total', outcome=outcome) or 0
        return (status('200') >= 2 and status('404') >= 1 and status('400') >= 1 and
                cache('stored') >= 1 and cache('hit') >= 1)

    families, samples, earlier = scrape_when(server, all_counted)
    types = {name: family.type for name, family in families.items()}
    # The client's parser names counter families without _total.
    for name, kind in (('imagehost_http_requests', 'counter'),
                       ('imagehost_cache_requests', 'counter'),
                       ('imagehost_response_body_bytes', 'counter'),
                       ('imagehost_conversions', 'counter'),
                       ('imagehost_conversion_duration_seconds', 'histogram'),
                       ('imagehost_requests_waiting_for_conversion', 'gauge'),
                       ('imagehost_connections_open', 'gauge'),
                       ('imagehost_connections_dropped', 'counter'),
                       ('imagehost_module_loaded', 'gauge'),
                       ('imagehost_module_loaded_result', 'gauge')):
        check(types.get(name) == kind, f'{name} is {types.get(name)}, not {kind}')

    # The earlier scrapes are 200s with no conversion, counted or not yet.
    for labels, expected, slack in (({'code': '200'}, 2, earlier), ({'code': '404'}, 1, 0),
                                    ({'code': '400'}, 1, 0)):
        got = value(samples, 'imagehost_http_requests_total', **labels)
        check(expected <= got <= expected + slack, f'requests {labels}: {got}, not {expected}')
    for outcome, expected, slack in (('stored', 1, 0), ('hit', 1, 0), ('miss', 0, 0), ('off', 0, 0),
                                     ('none', 2, earlier)):
        got = value(samples, 'imagehost_cache_requests_total', outcome=outcome)
        check(expected <= got <= expected + slack, f'cache {outcome}: {got}, not {expected}')
    check(value(samples, 'imagehost_conversions_total') == 1, 'conversions is not 1')
    check(value(samples, 'imagehost_response_body_bytes_total') > 0, 'no body bytes counted')

    buckets = sorted(((float(dict(labels)['le']), v) for (name, labels), v in samples.items()
                      if name == 'imagehost_conversion_duration_seconds_bucket'))
    check(len(buckets) > 1 and math.isinf(buckets[-1][0]), 'no +Inf bucket')
    counts = [v for _, v in buckets]
    check(counts == sorted(counts), f'buckets not cumulative: {counts}')
    check(counts[-1] == value(samples, 'imagehost_conversion_duration_seconds_count') == 1,
          f'histogram count {counts[-1]} is not the +Inf bucket or not 1')
    check(value(samples, 'imagehost_conversion_duration_seconds_sum') > 0, 'no conversion time')
    check(value(samples, 'imagehost_module_loaded') == 1, 'module not loaded')
    check(value(samples, 'imagehost_module_loaded_result') == 1, 'Loaded did not answer true')


def main():
    imagehost, samples_program, module = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix='metrics-scrape-')
    try:
        root = os.path.join(work, 'images')
        subprocess.run([samples_program, root], check=True, stdout=subprocess.DEVNULL)
        with Server(imagehost, root, module_copy(work, 'good', module, GOOD_SETTING)) as server:
            check_figures(server)
        with Server(imagehost, root, module_copy(work, 'refused', module, REFUSED_SETTING)) as server:
            check('Loaded: false' in server.startLine, 'the setting was not refused')
            _, samples = scrape(server)
            check(value(samples, 'imagehost_module_loaded') == 1, 'module not loaded')
            check(value(samples, 'imagehost_module_loaded_result') == 0,
                  'a refused setting shows as accepted')
    except Exception as error:  # a crash is a failure like any other
        failures.append(repr(error))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print('FAILED:', failure, file=sys.stderr)
    print(f'{0 if failures else 1} passed, {1 if failures else 0} failed')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
