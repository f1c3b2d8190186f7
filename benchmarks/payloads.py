"""Deterministic synthetic Keepa payloads for the benchmark.

``make_response(n_products, seed=...)`` builds a product response in the shape
the Keepa product endpoint returns: a wrapper with the token fields around a
list of products of about 80 fields each (Keepa-minute fields, the 36-entry
``csv`` price history, offers with their own series, stats, category tree,
texts and id lists). ``make_nested(depth, width)`` builds a payload whose
nesting grows with ``depth``. Both use a seeded ``random.Random``, so the same
arguments give the same payload on every run and machine.
"""

import random

# Keepa minutes of the synthetic data: 2022-05 to 2025-04 or so.
MINUTE_LOW = 6_000_000
MINUTE_HIGH = 7_500_000

CSV_ENTRIES = 36

_WORDS = (
    "stainless steel wireless portable rechargeable premium compact ergonomic "
    "adjustable waterproof lightweight durable kitchen garden outdoor travel "
    "office gaming bluetooth usb-c organic cotton bamboo leather ceramic glass "
    "professional heavy-duty ultra slim smart digital classic vintage modern "
    "set pack black white blue red green grey large small medium pro max mini"
).split()

_BRANDS = ("Norvale", "Tessik", "Brightmoor", "Kalvo", "Quintro", "Ardent Home", "Peliq", "Sundry & Co")
_BINDINGS = ("Kitchen", "Electronics", "Sports", "Toy", "Misc.", "Apparel", "Tools & Home Improvement")
_CATEGORIES = (
    "Home & Kitchen",
    "Kitchen & Dining",
    "Cookware",
    "Electronics",
    "Accessories",
    "Sports & Outdoors",
    "Camping",
    "Tools",
    "Power Tools",
    "Toys & Games",
    "Clothing",
)


def _words(rng, low, high):
    return " ".join(rng.choice(_WORDS) for _ in range(rng.randint(low, high)))


def _asin(rng):
    return "B0" + "".join(rng.choice("ABCDEFGHJKLMNPQRSTUVWXYZ0123456789") for _ in range(8))


def _minute(rng):
    return rng.randint(MINUTE_LOW, MINUTE_HIGH)


def _pair_series(rng, points):
    """Flat [minute, value, minute, value, ...] with ascending minutes; -1 means out of stock."""
    out = []
    minute = rng.randint(MINUTE_LOW, MINUTE_LOW + 300_000)
    step = max(1, (MINUTE_HIGH - minute) // points)
    price = rng.randint(500, 20_000)
    for _ in range(points):
        minute += rng.randint(1, step)
        if rng.random() < 0.08:
            value = -1
        else:
            price = max(1, price + rng.randint(-300, 300))
            value = price
        out.append(minute)
        out.append(value)
    return out


def _triple_series(rng, points):
    """Offer history: [minute, price, shipping, ...]."""
    out = []
    minute = _minute(rng) - 200_000
    price = rng.randint(500, 20_000)
    for _ in range(points):
        minute += rng.randint(10, 2_000)
        price = max(1, price + rng.randint(-200, 200))
        out.extend((minute, price, rng.choice((0, 0, 399, 499))))
    return out


def _csv(rng):
    csv = []
    for _ in range(CSV_ENTRIES):
        if rng.random() < 1 / 3:
            csv.append(None)
        else:
            csv.append(_pair_series(rng, rng.randint(100, 400)))
    return csv


def _offer(rng, index):
    return {
        "offerId": index,
        "lastSeen": _minute(rng),
        "sellerId": "A" + "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") for _ in range(13)),
        "offerCSV": _triple_series(rng, rng.randint(10, 40)),
        "condition": rng.choice((1, 1, 1, 2, 3, 4)),
        "conditionComment": _words(rng, 0, 12) or None,
        "isPrime": rng.random() < 0.5,
        "isMAP": False,
        "isShippable": True,
        "isAddonItem": False,
        "isPreorder": False,
        "isWarehouseDeal": rng.random() < 0.05,
        "isScam": False,
        "isAmazon": index == 0,
        "isPrimeExcl": False,
        "isFBA": rng.random() < 0.6,
        "shipsFromChina": False,
        "minOrderQty": 1,
        "lastStockUpdate": _minute(rng),
        "stockCSV": _pair_series(rng, rng.randint(2, 20)),
    }


def _min_max(rng):
    """stats.min / stats.max: per csv entry None or a [minute, value] pair."""
    return [None if rng.random() < 0.35 else [_minute(rng), rng.randint(100, 30_000)] for _ in range(CSV_ENTRIES)]


def _stats(rng):
    return {
        "current": [rng.choice((-1, rng.randint(100, 30_000))) for _ in range(CSV_ENTRIES)],
        "avg": [rng.randint(-1, 30_000) for _ in range(CSV_ENTRIES)],
        "avg30": [rng.randint(-1, 30_000) for _ in range(CSV_ENTRIES)],
        "avg90": [rng.randint(-1, 30_000) for _ in range(CSV_ENTRIES)],
        "avg180": [rng.randint(-1, 30_000) for _ in range(CSV_ENTRIES)],
        "atIntervalStart": [rng.randint(-1, 30_000) for _ in range(CSV_ENTRIES)],
        "min": _min_max(rng),
        "max": _min_max(rng),
        "minInInterval": _min_max(rng),
        "maxInInterval": _min_max(rng),
        "outOfStockPercentageInInterval": [rng.randint(0, 100) for _ in range(CSV_ENTRIES)],
        "outOfStockPercentage30": [rng.randint(0, 100) for _ in range(CSV_ENTRIES)],
        "outOfStockPercentage90": [rng.randint(0, 100) for _ in range(CSV_ENTRIES)],
        "lastOffersUpdate": _minute(rng),
        "totalOfferCount": rng.randint(1, 60),
        "lightningDealInfo": None,
        "retrievedOfferCount": rng.randint(1, 20),
        "buyBoxPrice": rng.randint(500, 20_000),
        "buyBoxShipping": 0,
        "buyBoxIsUnqualified": False,
        "buyBoxIsShippable": True,
        "buyBoxIsPreorder": False,
        "buyBoxIsFBA": True,
        "buyBoxIsAmazon": rng.random() < 0.3,
        "buyBoxIsMAP": False,
        "buyBoxIsUsed": False,
        "buyBoxSellerId": "ATVPDKIKX0DER",
        "sellerIdsLowestFBA": ["A" + str(rng.randint(10**12, 10**13)) for _ in range(rng.randint(0, 4))],
        "salesRankDrops30": rng.randint(0, 300),
        "salesRankDrops90": rng.randint(0, 900),
        "salesRankDrops180": rng.randint(0, 1800),
        "stockAmazon": rng.randint(-1, 30),
        "stockBuyBox": rng.randint(-1, 30),
    }


def make_product(rng):
    """One product object with about 80 fields."""
    asin = _asin(rng)
    tree = [{"catId": rng.randint(100, 10**9), "name": rng.choice(_CATEGORIES)} for _ in range(rng.randint(2, 5))]
    offers = [_offer(rng, index) for index in range(rng.randint(5, 20))]
    features = [_words(rng, 8, 25) for _ in range(rng.randint(3, 7))]
    variations = [
        {
            "asin": _asin(rng),
            "attributes": [
                {"dimension": "Color", "value": rng.choice(("Black", "White", "Blue", "Red"))},
                {"dimension": "Size", "value": rng.choice(("S", "M", "L", "XL"))},
            ],
        }
        for _ in range(rng.randint(0, 6))
    ]
    return {
        "productType": 0,
        "asin": asin,
        "domainId": 1,
        "title": _words(rng, 10, 30).title(),
        "trackingSince": _minute(rng) - 500_000,
        "listedSince": _minute(rng) - 400_000,
        "lastUpdate": _minute(rng),
        "lastRatingUpdate": _minute(rng),
        "lastPriceChange": _minute(rng),
        "lastEbayUpdate": _minute(rng),
        "lastStockUpdate": _minute(rng),
        "lastSoldUpdate": _minute(rng),
        "imagesCSV": ",".join(f"{rng.getrandbits(40):010x}.jpg" for _ in range(rng.randint(1, 8))),
        "rootCategory": tree[0]["catId"],
        "categories": [node["catId"] for node in tree[1:]],
        "categoryTree": tree,
        "parentAsin": _asin(rng),
        "variationCSV": ",".join(v["asin"] for v in variations) or None,
        "variations": variations,
        "manufacturer": rng.choice(_BRANDS),
        "brand": rng.choice(_BRANDS),
        "productGroup": rng.choice(_BINDINGS),
        "partNumber": f"{rng.randint(1000, 99999)}-{rng.choice('ABCDEFGH')}",
        "model": f"M{rng.randint(100, 9999)}",
        "color": rng.choice(("Black", "White", "Silver", None)),
        "size": rng.choice(("One Size", "Large", "12 oz", None)),
        "edition": None,
        "format": None,
        "author": None,
        "binding": rng.choice(_BINDINGS),
        "numberOfItems": rng.randint(1, 12),
        "numberOfPages": -1,
        "publicationDate": rng.randint(20100101, 20241231),
        "releaseDate": -1,
        "languages": None,
        "type": rng.choice(("KITCHEN", "ELECTRONICS", "SPORTING_GOODS")),
        "hasReviews": True,
        "packageHeight": rng.randint(10, 500),
        "packageLength": rng.randint(10, 500),
        "packageWidth": rng.randint(10, 500),
        "packageWeight": rng.randint(10, 20_000),
        "packageQuantity": 1,
        "itemHeight": rng.randint(10, 500),
        "itemLength": rng.randint(10, 500),
        "itemWidth": rng.randint(10, 500),
        "itemWeight": rng.randint(10, 20_000),
        "isAdultProduct": False,
        "isEligibleForTradeIn": False,
        "isEligibleForSuperSaverShipping": rng.random() < 0.7,
        "isRedirectASIN": False,
        "isSNS": rng.random() < 0.2,
        "isB2B": False,
        "newPriceIsMAP": False,
        "availabilityAmazon": rng.choice((-1, 0, 1, 2, 3)),
        "description": _words(rng, 60, 160).capitalize() + ".",
        "features": features,
        "urlSlug": "-".join(_words(rng, 3, 6).split()),
        "eanList": [str(rng.randint(10**12, 10**13 - 1)) for _ in range(rng.randint(1, 3))],
        "upcList": [str(rng.randint(10**11, 10**12 - 1)) for _ in range(rng.randint(0, 2))],
        "frequentlyBoughtTogether": [_asin(rng) for _ in range(rng.randint(0, 4))],
        "liveOffersOrder": list(range(len(offers))),
        "buyBoxSellerIdHistory": [
            str(x) for s in zip((_minute(rng) for _ in range(6)), ("ATVPDKIKX0DER", "A1X2Y3Z4", "-1") * 2) for x in s
        ],
        "promotions": None,
        "coupon": None,
        "fbaFees": {"lastUpdate": _minute(rng), "pickAndPackFee": rng.randint(200, 900)},
        "referralFeePercentage": rng.choice((8, 12, 15)),
        "referralFeePercent": rng.choice((8.0, 12.0, 15.0)),
        "salesRankReference": tree[0]["catId"],
        "salesRankReferenceHistory": [_minute(rng), tree[0]["catId"]],
        "salesRanks": {str(tree[0]["catId"]): _pair_series(rng, rng.randint(20, 120))},
        "monthlySold": rng.choice((0, 50, 100, 300, 1000)),
        "monthlySoldHistory": _pair_series(rng, rng.randint(2, 12)),
        "hazardousMaterials": None,
        "audienceRating": None,
        "launchpad": False,
        "offersSuccessful": True,
        "g": rng.randint(0, 100),
        "offers": offers,
        "stats": _stats(rng),
        "csv": _csv(rng),
    }


def make_response(n_products, seed=0):
    """A product response with ``n_products`` products, the same for the same seed."""
    rng = random.Random(seed)
    products = [make_product(rng) for _ in range(n_products)]
    return {
        "timestamp": 1_713_840_000_000 + rng.randint(0, 10**7),
        "tokensLeft": rng.randint(0, 1200),
        "refillIn": rng.randint(0, 60_000),
        "refillRate": 20,
        "tokenFlowReduction": 0.0,
        "tokensConsumed": n_products,
        "processingTimeInMs": rng.randint(20, 3_000),
        "products": products,
    }


def make_nested(depth, width, seed=0):
    """A payload ``depth`` containers deep, alternating dict and list.

    Every dict level holds ``width`` scalar fields (a Keepa-minute field among
    them) and the next level under "child"; every list level holds ``width``
    scalars and then the next level. The innermost level has no child.
    """
    rng = random.Random(seed)
    fields = ("lastUpdate", "title", "count", "price", "lastSeen", "brand", "rank", "flag")
    inner = None
    for level in reversed(range(depth)):
        if level % 2 == 0:
            node = {}
            for index in range(width):
                name = fields[index % len(fields)]
                key = name if index < len(fields) else f"{name}{index}"
                if name in ("lastUpdate", "lastSeen"):
                    node[key] = _minute(rng)
                elif name in ("title", "brand"):
                    node[key] = _words(rng, 2, 6)
                elif name == "flag":
                    node[key] = rng.random() < 0.5
                else:
                    node[key] = rng.randint(-1, 100_000)
            if inner is not None:
                node["child"] = inner
        else:
            node = [rng.randint(-1, 100_000) for _ in range(width)]
            if inner is not None:
                node.append(inner)
        inner = node
    return inner


def count_nodes(value):
    """Number of values in the payload: every dict, list and other value, the root included."""
    count = 0
    stack = [value]
    while stack:
        node = stack.pop()
        count += 1
        if isinstance(node, dict):
            stack.extend(node.values())
        elif isinstance(node, list):
            stack.extend(node)
    return count
