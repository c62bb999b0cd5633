"""Point-scan reference of the ADC driver's demodulation window planner, in
plain Python: every ns point from the earliest window start to the end of the
scan is visited, as the planner was first described. It is the oracle of the
run-merging planner (``src.acqlink._plan_runs`` and ``AcqLink.IQ`` /
``AcqLink.demodulation``) and the baseline of ``bench/adc_readout_bench.py``.

``scan_runs(starts, widths, maxlen, win_count)`` -> (seats with fillers,
seat per window position or None). ``plan(coefficient, trigger_delays,
win_count, period, sampling_rate, sync)`` -> dict with ``dmo_settings``,
``mix_table_parameters``, ``start_delays``, ``wid_count``, ``ans``,
``seat2seat`` and ``seats`` (channel -> seat per position); it converts
``trigger_delays`` in place like the driver."""
import math
from collections import defaultdict

FIRSTWIN = 10 ** 37 - 1
WINDOW_MARGIN, WINDOW_MINWIDTH = 80, 20


def scan_runs(starts, widths, maxlen, win_count=0):
    seat_map = defaultdict(list)
    firstwin = FIRSTWIN
    for i, (s, w) in enumerate(zip(starts, widths)):
        for p in range(s, s + w + 1):
            seat_map[p].append(i)
        firstwin = min(firstwin, s)
    seats, seat_of = [], [None] * len(starts)
    counter, open_start, flag = 0, firstwin, True
    for p in range(firstwin, maxlen) if firstwin < maxlen else ():
        here = seat_map.get(p)
        if not here:
            if flag:
                counter += 1
                seats.append((open_start, (p - 1) - open_start))
            flag = False
            open_start = maxlen
        else:
            open_start = min(open_start, p)
            for pos in here:
                seat_of[pos] = counter
            flag = True
    add_fillers(seats, win_count)
    return seats, seat_of


def add_fillers(seats, win_count):
    if not seats:
        return
    before = len(seats)
    w = 0
    while w < win_count - before:
        d, ln = seats[-1]
        seats.append((d + ln + WINDOW_MARGIN * (w + 1) + WINDOW_MINWIDTH * w, WINDOW_MINWIDTH))
        w += 1


def plan(coefficient, trigger_delays, win_count, period, sampling_rate, sync=False):
    maxlen = 2000000 if sync else 600000
    ans, seat2seat, dmo, seats_of, windows = defaultdict(list), {}, {}, {}, {}
    for ch, desc in coefficient.items():
        start = 0.0 if sync else float(desc.get("start", 0))
        wl = desc.get("wList", [])
        starts, widths, derived = [], [], []
        for i in range(min(win_count, len(wl))):
            win = wl[i]
            assert win.get("Delta") is not None, "频率未设置"
            t0 = win.get("t0")
            if sync:
                s = int((trigger_delays[ch] + t0) * 1e9)
            else:
                s = math.ceil(t0 * 1e9)
            length = win["weight"].end - win["weight"].begin
            if length > 4e-6:
                length = 4e-6
            w = int(length * sampling_rate * 1e9) if sync else int(length * 1e9)
            starts.append(s)
            widths.append(w)
            derived.append((win["Delta"] / 1e9, win.get("phase", 0), t0, w))
        if sync:
            seats, seat_of = scan_runs(starts, widths, maxlen)
            trigger_delays[ch] = trigger_delays[ch] * 1e9
        else:
            trigger_delays[ch] = (trigger_delays[ch] - start) * 1e9
            seats, seat_of = scan_runs(starts, widths, maxlen)
        for pos, seat in enumerate(seat_of):
            if seat is not None:
                seat2seat[pos] = seat
        seats_of[ch] = seat_of
        windows[ch] = derived
        if seats:
            dmo[ch] = seats
    for ch in dmo:
        add_fillers(dmo[ch], win_count)
    wid_count = max(len(v) for v in dmo.values())
    mtp = {}
    for ch, derived in windows.items():
        for i in range(min(wid_count, len(derived))):
            freq, phase, t0, w = derived[i]
            if not sync:
                td = trigger_delays[ch]
                phase = phase + 2 * math.pi * freq * (math.ceil(td / period) + math.ceil(t0 * 1e9 / period)) * period
            mtp.setdefault(ch, []).append([freq, phase, w, sampling_rate])
            ans[ch].append((i, freq))
    return {"dmo_settings": dmo, "mix_table_parameters": mtp, "start_delays": dict(trigger_delays),
            "wid_count": wid_count, "ans": ans, "seat2seat": seat2seat, "seats": seats_of}
