#!/usr/bin/env python3
"""Writes the demo's files into a folder: the routes of the local web service
(release lists, archives and pages for the simulated units of scenario.json)
and the program's settings pointing at the service.

    make_demo.py OUT PORT MAKE_DEMO_ARCHIVE

One UNITS row per simulated unit of the scenario: adding a family is a line.
"""
import json
import os
import subprocess
import sys

# (file name, family, product id in the archive = the unit's MIDI id, version)
UNITS = [
    ("calvex-75.cvf", "Calvex", 0x00200001, "1.03.00"),
    ("calvex-rm90.cvf", "Calvex", 0x00200003, "1.03.00"),
    ("quarion-floor.qnf", "Quarion", 0x00210001, "3.21.0"),
    ("trevo-videv.qnf", "Trevo", 0x00110003, "1.30.0"),
    ("quarion-control.qnf", "QuarionControl", 0x00210003, "1.30.0"),
    ("skylet-t5.wuf", "SkyletRx", 0x00190100, "2.06.0"),
    ("skylet-t3.wuf", "SkyletT3", 0x00190104, "1.00.0"),
    ("skylet-t3-tx.wuf", "SkyletT3Tx", 0x00190103, "1.00.0"),
    ("skylet-tx88.wuf", "SkyletTX88", 0x00190102, "1.06.0"),
]

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    out, port, tool = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    site = "https://127.0.0.1:%d" % port
    # The updater's own version check names the Skylet T5's MIDI id too; it is
    # told apart by its product (48, firmware checks send 5): no newer program.
    routes = [{"path": "/api/rest/v1/release/list", "match": "products_id=48",
               "json": envelope({"releases": []})}]
    for number, (name, family, midi, version) in enumerate(UNITS, start=1):
        subprocess.run([tool, os.path.join(out, name), family, hex(midi), version], check=True)
        release = {
            "id": number, "version": version, "release_date": "2026-12-01",
            "description": "Demo release %s for this unit.\nImproved start-up and a quieter fan." % version,
            "pre_update_url": site + "/demo/pre-update.html",
        }
        routes.append({"path": "/api/rest/v1/release/list", "match": "midi_id=%d" % midi,
                       "json": envelope({"releases": [release]})})
        routes.append({"method": "GET", "path": "/getrelease", "match": "rid=%d" % number,
                       "body_file": os.path.join(out, name)})
    # Anything else: a demo account, no release, no newer program.
    routes.append({"path": "/api/rest/v1/login", "json": envelope({"token": "demo-token"})})
    routes.append({"path": "/api/rest/v1/release/list", "json": envelope({"releases": []})})
    pages = os.path.join(HERE, "pages")
    for page, path in (("pre-update.html", "/demo/pre-update.html"),
                       ("post-update.html", "/support/fwupdatetutorials/generic/post-update.html"),
                       ("failed-update.html", "/support/fwupdatetutorials/generic/failed-update.html")):
        routes.append({"method": "GET", "path": path, "body_file": os.path.join(pages, page),
                       "content_type": "text/html; charset=utf-8"})
    with open(os.path.join(out, "routes.json"), "w") as f:
        json.dump(routes, f, indent=1)

    settings = os.path.join(out, "config", "Norvane")
    os.makedirs(settings, exist_ok=True)
    with open(os.path.join(settings, "Norvane Updater.ini"), "w") as f:
        f.write("[WebService]\nHost=127.0.0.1:%d\nSiteHost=127.0.0.1:%d\n"
                "ApiKey=0123456789abcdef0123456789abcdef\n" % (port, port))


def envelope(data):
    return {"result": {"status": "OK", "code": 0, "string": "", "data": data}}


if __name__ == "__main__":
    main()
