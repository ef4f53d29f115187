# How a capture shows itself in a notebook: a small table of its identity, rate, length, start
# and per-channel means, and an inline SVG plot of each channel's voltage and current (the
# minimum and maximum of each of 300 columns, so no spike is hidden). No plotting package.
from __future__ import annotations

import html
from typing import TYPE_CHECKING, List

import numpy as np

if TYPE_CHECKING:
    from .capture import Capture

COLUMNS = 300
WIDTH, HEIGHT = 320, 60


def _envelope(values: np.ndarray) -> str:
    """SVG points of a min/max band of `values` across the plot's width."""
    n = len(values)
    if n == 0:
        return ""
    per = max(1, -(-n // COLUMNS))
    whole = (n // per) * per
    chunks = values[:whole].reshape(-1, per) if whole else values.reshape(1, -1)
    lo, hi = chunks.min(axis=1), chunks.max(axis=1)
    bottom, top = float(np.nanmin(lo)), float(np.nanmax(hi))
    span = top - bottom or 1.0
    xs = np.linspace(0, WIDTH, len(lo))
    upper = ["%.1f,%.1f" % (x, HEIGHT - (h - bottom) / span * HEIGHT) for x, h in zip(xs, hi)]
    lower = ["%.1f,%.1f" % (x, HEIGHT - (v - bottom) / span * HEIGHT)
             for x, v in zip(xs[::-1], lo[::-1])]
    return " ".join(upper + lower)


def capture_html(cap: Capture) -> str:
    rows: List[str] = []

    def row(name: str, value: str) -> None:
        rows.append("<tr><th style='text-align:left'>%s</th><td>%s</td></tr>"
                    % (html.escape(name), html.escape(value)))

    row("instrument", "%s %s" % (cap.model, cap.serial))
    row("samples", "%d at %g samples per second (%g s)"
        % (len(cap), cap.rate, len(cap) / cap.rate if cap.rate else 0.0))
    if cap.average > 1:
        row("averaged", "mean, minimum and maximum of every %d samples" % cap.average)
    if cap.start_time is not None:
        row("start", cap.start_time.isoformat())
    if cap.metadata.get("dropped"):
        row("dropped", "%d samples" % cap.metadata["dropped"])
    plots = []
    for ch, name in enumerate("AB"):
        for quantity, unit, values in (("voltage", "V", cap.voltage[ch]),
                                       ("current", "A", cap.current[ch])):
            if len(values):
                row("%s %s mean" % (name, quantity), "%.6g %s" % (float(values.mean()), unit))
            plots.append(
                "<div><small>%s %s (%s)</small><br><svg width='%d' height='%d' "
                "style='background:#f8f8f8'><polygon points='%s' fill='#1f77b4' "
                "stroke='#1f77b4' stroke-width='0.5'/></svg></div>"
                % (name, quantity, unit, WIDTH, HEIGHT, _envelope(values)))
    return ("<div><b>ivx.Capture</b><table>%s</table><div style='display:grid;"
            "grid-template-columns:repeat(2,%dpx);gap:4px'>%s</div></div>"
            % ("".join(rows), WIDTH + 10, "".join(plots)))
