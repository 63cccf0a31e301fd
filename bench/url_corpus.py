#!/usr/bin/env python3
"""Writes the URL benchmark corpus: one JSON array per line,
[group, input, base or null], from a fixed seed so every run parses the
same inputs.

Groups: "tracking" (carrier tracking pages with queries), "ascii" (plain
ASCII absolute URLs), "intl" (international host names), "ip" (IPv4 and
IPv6 hosts) and "relative" (references resolved against a base)."""
import json
import random
import sys

SEED = 20261212
COUNTS = {"tracking": 30000, "ascii": 25000, "intl": 15000, "ip": 10000, "relative": 20000}

CARRIER_PAGES = [
    ("https://www.ekmtc.com/index.html#/cargo-tracking?searchType={qt}&searchNumber={ref}", "KMTC"),
    ("https://www.hmm21.com/e-service/general/trackNTrace/TrackNTrace.do?blNo={ref}&type={qt}", "HDMU"),
    ("https://www.msc.com/en/track-a-shipment?agencyPath=msc&trackingNumber={ref}&trackingMode={qt}", "MEDU"),
    ("https://elines.coscoshipping.com/ebusiness/cargoTracking?trackingType={qt}&number={ref}", "COSU"),
    ("https://www.maersk.com/tracking/{ref}", "MAEU"),
    ("https://www.hapag-lloyd.com/en/online-business/track/track-by-container-solution.html?container={ref}", "HLCU"),
    ("https://ecomm.one-line.com/one-ecom/manage-shipment/cargo-tracking?trakNoParam={ref}&trakNoTpCdParam={qt}", "ONEY"),
    ("https://www.evergreen-line.com/tdb/jsp/TDB_Cargo_Tracking.jsp?SEL={qt}&NO={ref}", "EGLV"),
    ("https://www.yangming.com/e-service/Track_Trace/track_trace_cargo_tracking.aspx?str={ref}&type={qt}", "YMLU"),
    ("https://www.zim.com/tools/track-a-shipment?consnumber={ref}", "ZIMU"),
    ("https://www.sinokor.co.kr/Tracking?blno={ref}&cntrno=&lang=ko", "SNKO"),
    ("https://www.wanhai.com/views/cargoTrack/CargoTrack.xhtml?file_num=65580&top_file_num=64735&q_ref_no={ref}", "WHLC"),
    ("https://api.example-carrier.com/v2/tracking/containers/{ref}/events?lang=ko&limit=50&cursor={cursor}", "TGHU"),
    ("https://app.quolvat.kr/shipments/track?carrier={carrier}&type={qt}&ref={ref}#events", "QVAT"),
]
QUERY_TYPES = ["BL", "BOOKING", "CNTR", "bl", "booking", "cntr"]
KOREAN = ["부산", "컨테이너", "화물", "선적", "인천항", "추적"]
WORDS = ["shipment", "orders", "track", "detail", "api", "v1", "v2", "assets", "img", "docs",
         "search", "cargo", "index.html", "list", "2024", "10", "view", "a", "b", "static"]
TLDS = ["com", "kr", "co.kr", "net", "org", "io", "de", "cn", "jp"]
INTL_LABELS = ["부산항", "택배", "한국", "물류", "中国", "货运", "東京", "貨物", "bücher", "münchen",
               "straße", "café", "ÖBB", "ελλάδα", "россия", "ไทย", "日本語", "Bücher", "ＡＢＣ", "例え"]
INTL_TLDS = ["한국", "中国", "com", "kr", "de", "jp", "рф", "net"]
RELATIVE_BASES = [
    "https://app.quolvat.kr/shipments/list?page=2",
    "https://www.ekmtc.com/index.html#/cargo-tracking",
    "https://www.hmm21.com/e-service/general/trackNTrace/TrackNTrace.do",
    "http://localhost:8080/a/b/c/d.html?x=1#y",
    "https://api.example-carrier.com/v2/tracking/containers/",
]


def reference(rng):
    prefix = "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ") for _ in range(4))
    return prefix + "".join(rng.choice("0123456789") for _ in range(rng.choice([7, 8, 10, 12])))


def path(rng, lo=0, hi=4):
    return "/" + "/".join(rng.choice(WORDS) for _ in range(rng.randint(lo, hi)))


def query(rng):
    pairs = []
    for _ in range(rng.randint(1, 4)):
        key = rng.choice(["q", "id", "page", "lang", "ref", "sort", "utm_source", "x"])
        value = rng.choice([str(rng.randint(0, 99999)), reference(rng), "a+b", "%EC%BB%A8", "ko-KR",
                            "true", "hello world", rng.choice(KOREAN)])
        pairs.append(key + "=" + value)
    return "?" + "&".join(pairs)


def tracking(rng):
    template, carrier = rng.choice(CARRIER_PAGES)
    ref = carrier + reference(rng)[4:]
    text = template.format(qt=rng.choice(QUERY_TYPES), ref=ref, carrier=carrier,
                           cursor=rng.randint(0, 10**9))
    roll = rng.random()
    if roll < 0.15:
        text += "&memo=" + rng.choice(KOREAN)
    elif roll < 0.25:
        text += "&from=" + rng.choice(["2024-10-01", "2024%2F10%2F01", "today"])
    return text


def ascii_url(rng):
    scheme = rng.choice(["https", "https", "https", "http", "HTTP", "wss", "ftp"])
    host = ".".join(rng.choice(WORDS).replace(".", "-") for _ in range(rng.randint(1, 3))) + "." + rng.choice(TLDS)
    if rng.random() < 0.1:
        host = host.upper()
    text = scheme + "://"
    if rng.random() < 0.05:
        text += "user:pass@"
    text += host
    if rng.random() < 0.15:
        text += ":" + str(rng.choice([80, 443, 8080, 8443, 3000, 21]))
    text += path(rng)
    if rng.random() < 0.1:
        text += "/../" + rng.choice(WORDS) + "/./x"
    if rng.random() < 0.5:
        text += query(rng)
    if rng.random() < 0.2:
        text += "#" + rng.choice(["top", "events", "section-2", "/route/a"])
    return text


def intl_url(rng):
    labels = [rng.choice(INTL_LABELS) for _ in range(rng.randint(1, 2))]
    if rng.random() < 0.3:
        labels.insert(0, rng.choice(["www", "track", "api"]))
    host = ".".join(labels) + "." + rng.choice(INTL_TLDS)
    if rng.random() < 0.1:
        host = host.replace(".", "\u3002", 1)
    text = rng.choice(["https", "http"]) + "://" + host + path(rng, 0, 3)
    if rng.random() < 0.5:
        text += query(rng)
    return text


def ip_url(rng):
    roll = rng.random()
    if roll < 0.45:
        host = ".".join(str(rng.randint(0, 255)) for _ in range(4))
    elif roll < 0.55:
        host = rng.choice(["127.1", "0x7f.0.0.1", "0300.0250.1.1", "10.0.258", "4294967295", "192.168.0.1."])
    elif roll < 0.85:
        groups = [format(rng.randint(0, 0xFFFF), "x") for _ in range(8)]
        if rng.random() < 0.6:
            i = rng.randint(0, 6)
            j = rng.randint(i + 1, 8)
            groups[i:j] = ["0"] * (j - i)
        host = "[" + ":".join(groups) + "]"
    else:
        host = rng.choice(["[::1]", "[::ffff:192.168.1.10]", "[2001:db8::1]", "[FE80::1%25eth0]",
                           "[0:0:0:0:0:0:0:1]", "[2001:DB8:0:0:8:800:200C:417A]"])
    text = rng.choice(["http", "https"]) + "://" + host
    if rng.random() < 0.4:
        text += ":" + str(rng.choice([80, 443, 8080, 9000]))
    text += path(rng, 0, 3)
    if rng.random() < 0.3:
        text += query(rng)
    return text


def relative(rng):
    roll = rng.random()
    if roll < 0.25:
        text = rng.choice(WORDS) + query(rng)
    elif roll < 0.45:
        text = "../" * rng.randint(1, 3) + rng.choice(WORDS) + "/" + reference(rng)
    elif roll < 0.6:
        text = path(rng, 1, 4) + (query(rng) if rng.random() < 0.5 else "")
    elif roll < 0.7:
        text = "?page=" + str(rng.randint(1, 50)) + "#list"
    elif roll < 0.8:
        text = "#" + rng.choice(["top", "events", "a-b"])
    elif roll < 0.9:
        text = "//cdn.quolvat.kr" + path(rng, 1, 3)
    else:
        text = "./" + rng.choice(WORDS) + "/" + rng.choice(KOREAN)
    return text


def main():
    out = open(sys.argv[1], "w", encoding="utf-8") if len(sys.argv) > 1 else sys.stdout
    rng = random.Random(SEED)
    makers = {"tracking": tracking, "ascii": ascii_url, "intl": intl_url, "ip": ip_url, "relative": relative}
    rows = []
    for group, count in COUNTS.items():
        for _ in range(count):
            base = rng.choice(RELATIVE_BASES) if group == "relative" else None
            rows.append([group, makers[group](rng), base])
    rng.shuffle(rows)
    for row in rows:
        out.write(json.dumps(row, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
