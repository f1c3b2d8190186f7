"""The enrichment in process pools and in a distributed engine."""

import json
import multiprocessing
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import pytest

import zelvik.keepa.time as kt

EXAMPLES = Path(__file__).parents[2] / "examples"
HUGE = 10**400


def records():
    base = [json.loads(line) for line in (EXAMPLES / "sample.jsonl").read_text().splitlines()]
    base.append(json.loads((EXAMPLES / "sample_payload.json").read_text()))
    varied = [{"n": n, "lastSeen": 7000000 + n, "csv": [[6900000 + n, n, 6950000, -1], None]} for n in range(40)]
    return base + varied


@pytest.mark.parametrize("method", multiprocessing.get_all_start_methods())
def test_process_pool(method):
    payloads = records()
    context = multiprocessing.get_context(method)
    with ProcessPoolExecutor(max_workers=2, mp_context=context) as pool:
        results = list(pool.map(kt.add_keepa_time_conversions, payloads, chunksize=5))
        failed = pool.submit(kt.add_keepa_time_conversions, {"lastUpdate": HUGE})
        with pytest.raises(OverflowError):
            failed.result()
        seconds = list(pool.map(kt.keepa_minutes_to_unix_seconds, [0, "7000000", 0.5]))
    assert results == [kt.add_keepa_time_conversions(p) for p in payloads]
    assert seconds == [1293840000, 1713840000, 1293840030]


def test_dask_bag_with_processes():
    bag_module = pytest.importorskip("dask.bag")
    payloads = records()
    bag = bag_module.from_sequence(payloads, npartitions=4).map(kt.add_keepa_time_conversions)
    assert bag.compute(scheduler="processes", num_workers=2) == [kt.add_keepa_time_conversions(p) for p in payloads]
    failing = bag_module.from_sequence([{"a": 1}, {"lastSeen": HUGE}], npartitions=2)
    with pytest.raises(OverflowError):
        failing.map(kt.add_keepa_time_conversions).compute(scheduler="processes", num_workers=2)


def test_dask_bag_reads_json_lines(tmp_path):
    bag_module = pytest.importorskip("dask.bag")
    for day in (1, 2):
        source = (EXAMPLES / "sample.jsonl").read_text()
        (tmp_path / f"day{day}.jsonl").write_text(source)
    enriched = (
        bag_module.read_text(str(tmp_path / "day*.jsonl"))
        .map(json.loads)
        .map(kt.add_keepa_time_conversions)
        .map(json.dumps)
    )
    lines = enriched.compute(scheduler="processes", num_workers=2)
    expected = [
        json.dumps(kt.add_keepa_time_conversions(json.loads(line)))
        for line in (EXAMPLES / "sample.jsonl").read_text().splitlines()
    ]
    assert lines == expected * 2
