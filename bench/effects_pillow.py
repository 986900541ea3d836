#!/usr/bin/python3
"""The image effects pipeline written with Pillow and NumPy, timed on the
same 4096 x 4096 picture as build/effects_bench, for a side-by-side figure.

    effects_pillow.py [RUNS]          in memory, as build/effects_bench
    effects_pillow.py file IN OUT     one whole run from file to file with all
                                      eight effects, as `quillmore image_effect
                                      apply` does (bench/image_files.sh times it)
"""
import sys
import time

import numpy as np
from PIL import Image, ImageChops, ImageEnhance, ImageFilter


def pipeline(image, saturation=0, noise=0, contrast=0, brightness=0, bloom=0, red=0, green=0, blue=0):
    image = image.convert("RGB")
    if brightness:
        image = ImageEnhance.Brightness(image).enhance(max(0.0, 1.0 + brightness / 100.0))
    if saturation:
        image = ImageEnhance.Color(image).enhance(max(0.0, 1.0 + saturation / 100.0))
    if contrast:
        image = ImageEnhance.Contrast(image).enhance(max(0.0, 1.0 + contrast / 100.0))
    if noise > 0:
        strength = min(max(noise, 0.0), 100.0) / 100.0
        samples = np.asarray(image).astype(np.int16)
        grain = np.random.default_rng().uniform(-32, 32, samples.shape) * strength
        image = Image.fromarray(np.clip(samples + grain, 0, 255).astype(np.uint8), "RGB")
    if bloom > 0:
        value = min(max(bloom, 0.0), 100.0)
        glow = image.filter(ImageFilter.GaussianBlur(min(max(value * 0.4, 5.0), 40.0)))
        image = Image.blend(image, ImageChops.screen(image, glow), min(max(value / 140.0, 0.25), 0.75))
    if red or green or blue:
        samples = np.asarray(image).astype(np.int16)
        samples += np.array([int(red), int(green), int(blue)], dtype=np.int16)
        image = Image.fromarray(np.clip(samples, 0, 255).astype(np.uint8), "RGB")
    return image


ALL_EIGHT = dict(saturation=40, noise=30, contrast=5, brightness=5, bloom=100, red=10, green=-10, blue=20)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "file":
        with Image.open(sys.argv[2]) as opened:
            picture = opened.convert("RGB")
        pipeline(picture, **ALL_EIGHT).save(sys.argv[3])
        return
    rng = np.random.default_rng(7)
    x = np.arange(4096 * 3).reshape(1, -1)
    y = np.arange(4096).reshape(-1, 1)
    data = ((x * 3 + y * 5 + rng.integers(0, 32, (4096, 4096 * 3))) & 255).astype(np.uint8)
    picture = Image.fromarray(data.reshape(4096, 4096, 3), "RGB")
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    for name, values in (("all_eight_effects", ALL_EIGHT), ("bloom_alone", dict(bloom=100))):
        best = min(timed(picture, values) for _ in range(runs))
        print(f"{name} {best * 1000:.0f} ms")


def timed(picture, values):
    started = time.perf_counter()
    pipeline(picture, **values)
    return time.perf_counter() - started


if __name__ == "__main__":
    main()
