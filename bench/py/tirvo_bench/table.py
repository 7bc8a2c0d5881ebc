"""The results: one row per figure, the product's median beside the floor's."""
import statistics

from .common import log


class Table:
    def __init__(self):
        self.rows = []
        self.failures = 0

    def add(self, figure, unit, product, floor, goal, failed=0):
        """product, floor: the samples taken (floor None for an absolute goal); failed: how
        many of this figure's samples could not be taken (each already counted by fail()),
        the product's alone or (product's, floor's)."""
        p = statistics.median(product) if product else None
        f = statistics.median(floor) if floor else None
        ratio = (p / f) if (p is not None and f) else None
        failed_product, failed_floor = failed if isinstance(failed, tuple) else (failed, 0)
        runs = str(len(product))
        if floor is not None and (len(floor) != len(product) or failed_floor):
            runs += f", floor {len(floor)}"
        if failed_product or failed_floor:
            runs += f"; failed {failed_product}" + (f", floor {failed_floor}" if floor is not None else "")
        self.rows.append((figure, unit, p, f, ratio, goal, runs))
        shown = "—" if p is None else f"{p:.3g}"
        log(f"{figure}: {shown} {unit} (floor {'—' if f is None else f'{f:.3g}'}; runs {runs})")

    def fail(self, what, why):
        """A sample that could not be taken, said loudly and counted."""
        self.failures += 1
        log(f"FAILED {what}: {why}")

    def markdown(self):
        out = ["| figure | product | floor | ratio | goal | runs |", "|---|---|---|---|---|---|"]
        for figure, unit, p, f, ratio, goal, runs in self.rows:
            def fmt(v):
                return "—" if v is None else (f"{v:.0f} {unit}" if abs(v) >= 100 else f"{v:.3g} {unit}")
            r = "—" if ratio is None else f"×{ratio:.2f}"
            out.append(f"| {figure} | {fmt(p)} | {fmt(f)} | {r} | {goal} | {runs} |")
        return "\n".join(out)


def percentiles(samples, *ps):
    """The nearest-rank percentiles of `samples`."""
    ordered = sorted(samples)
    return [ordered[min(len(ordered) - 1, max(0, -(-p * len(ordered) // 100) - 1))] for p in ps]
