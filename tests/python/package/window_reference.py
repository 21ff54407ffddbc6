"""The moving-window model transcribed line by line from its definition.

For each line, its window is the line and the ``window − 1`` lines before it
in its own conversation (``window=None``: every earlier line of it). The line
adds 1 to connection (r, c) when one code is present on the line and the other
on the line or anywhere in the window. A unit's network is the sum over its
lines. Deliberately plain: dicts, sets and loops, no NumPy tricks.
"""
import itertools


def window_networks(rows, units, conversation, codes, window):
    """rows: list of dicts. Returns {unit key: {(r, c): count}}, r < c code positions."""
    nets = {}
    for unit, present, in_window in windows(rows, units, conversation, codes, window):
        net = nets.setdefault(unit, {})
        for r, c in itertools.combinations(range(len(codes)), 2):
            if (r in present and c in in_window) or (c in present and r in in_window):
                net[(r, c)] = net.get((r, c), 0) + 1
    return nets


def windows(rows, units, conversation, codes, window):
    """Per line: its unit key, its present codes and the codes of its window."""
    history = {}                      # conversation key → list of present-code sets
    for row in rows:
        unit = tuple(row[u] for u in units)
        conv = tuple(row[c] for c in conversation)
        present = {j for j, code in enumerate(codes) if row[code] > 0}
        earlier = history.setdefault(conv, [])
        reach = earlier if window is None else earlier[max(0, len(earlier) - (window - 1)):]
        in_window = set(present)
        if window is None or window > 1:
            for s in reach:
                in_window |= s
        yield unit, present, in_window
        earlier.append(present)


def as_matrix(nets, unit_keys, n_codes):
    """Networks in connection order: (0,1), (0,2), (1,2), (0,3), …"""
    order = [(r, c) for c in range(n_codes) for r in range(c)]
    return [[nets.get(k, {}).get(p, 0) for p in order] for k in unit_keys]


def directed_window_networks(rows, units, conversation, codes, window):
    """The directed model: returns {unit key: {(r, c): count}} for r → c.

    A line's codes are its responses; the codes on the line or in its window
    are its ground; the line adds 1 to r → c for every ground code r and
    response code c.
    """
    nets = {}
    for unit, responses, ground in windows(rows, units, conversation, codes, window):
        net = nets.setdefault(unit, {})
        for r in ground:
            for c in responses:
                net[(r, c)] = net.get((r, c), 0) + 1
    return nets


def window_excerpts(rows, labels, units, conversation, codes, window):
    """The same walk, keeping what each line adds: {(unit key, (r, c)): [(label, window)]},
    the window being the labels of the lines looked at, oldest first, ending with the line."""
    history = {}                      # conversation key → list of (label, present-code set)
    found = {}
    for label, row in zip(labels, rows):
        unit = tuple(row[u] for u in units)
        conv = tuple(row[c] for c in conversation)
        present = {j for j, code in enumerate(codes) if row[code] > 0}
        earlier = history.setdefault(conv, [])
        reach = earlier if window is None else earlier[max(0, len(earlier) - (window - 1)):]
        if window == 1:
            reach = []
        in_window = set(present)
        for _, s in reach:
            in_window |= s
        for r, c in itertools.combinations(range(len(codes)), 2):
            if (r in present and c in in_window) or (c in present and r in in_window):
                seen = [lab for lab, _ in reach] + [label]
                found.setdefault((unit, (r, c)), []).append((label, seen))
        earlier.append((label, present))
    return found


def shown_by_rule(window, carries, context=3, most=20):
    """What an excerpt shows of its window (labels oldest first, ending with its line):
    each line that carries the connection, and the line itself, with up to ``context``
    lines before it in the window; the ``most`` nearest to the line. Also how many more
    the rule would show."""
    keep = set()
    for i, label in enumerate(window):
        if carries(label) or i == len(window) - 1:
            keep.update(range(max(0, i - context), i + 1))
    kept = sorted(keep)[-most:]
    return [window[i] for i in kept], len(keep) - len(kept)
