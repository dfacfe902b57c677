#!/usr/bin/env python3
"""Graphics under EDK2 with QEMU's ramfb (modes 640x480, 800x600 current, 1024x768, all
blue-green-red with a linear framebuffer): the image picks the mode that "video=efifb:..." asks
for, sets it, and the kernel finds a framebuffer table that describes the mode in use, field by
field. The probe draws four coloured quadrants into the framebuffer the table names, and a
screendump shows them at the table's size: the base, the line length and the colour fields are
those the display really uses. A request that no mode meets leaves the current mode described.
"video=efifb:list" lists the modes on the serial console and waits for a key (typed on the
serial input) or 10 seconds."""
import time

import rig
from rig import firmware_boots, firmware_session

t = rig.Scenarios("firmware_graphics")

RAMFB = ["-device", "ramfb"]
PATTERN = "probe.fb_pattern=1"
BOOTING = "EFI stub: Booting Quorv Kernel..."
ENTERING = "EFI stub: Entering in SVC mode with MMU enabled"
FIRMWARE_TREE = "EFI stub: Using DTB from configuration table"
EXITING = "EFI stub: Exiting boot services..."
NOT_FOUND = "EFI stub: ERROR: Couldn't find requested mode"
PROMPT = "Press any key to continue (or wait 10 seconds)"
ACPI_RECLAIM = 9
WAIT_SECONDS = 10

# What ramfb's modes give: the listing's lines, and the table's colour fields for
# PixelBlueGreenRedReserved8BitPerColor (size << 8 | position).
RAMFB_LISTING = [
    "Available graphics modes are 0-2",
    "  * = current mode",
    "  - = unusable mode",
    "Mode   0   : Resolution 640x480-bgr",
    "Mode   1 * : Resolution 800x600-bgr",
    "Mode   2   : Resolution 1024x768-bgr",
    "",
    PROMPT,
]
BGR_FIELDS = {"fb_red": 0x0810, "fb_green": 0x0808, "fb_blue": 0x0800, "fb_reserved": 0x0818}

RED, GREEN, BLUE, WHITE = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)


def expect_table(report, width, height):
    """The table as the kernel reads it describes a width x height ramfb mode."""
    rig.expect(report.probe.get("fb_table", "missing") != "missing",
               "the kernel finds the framebuffer table:\n" + report.describe())
    expected = dict(BGR_FIELDS, fb_table_type=ACPI_RECLAIM, fb_display_type=0x70,
                    fb_width=width, fb_height=height, fb_bpp=32, fb_line=width * 4,
                    fb_size=width * 4 * height, fb_pages=1, fb_caps=1, fb_base_high=0)
    for key, value in expected.items():
        rig.expect_equal(report.number(key), value, key)
    rig.expect_equal(report.probe.get("fb_zero"), "ok", "every byte outside the fields is 0")
    rig.expect(report.number("fb_base") != 0, "a framebuffer base")


def expect_picture(report, picture, width, height):
    rig.expect_equal(report.probe.get("fb_pattern"), "drawn", "the probe drew its picture")
    rig.expect_equal((picture.width, picture.height), (width, height),
                     "the screendump's size: the mode in use")
    for (x, y), colour in [((width // 4, height // 4), RED),
                           ((3 * width // 4, height // 4), GREEN),
                           ((width // 4, 3 * height // 4), BLUE),
                           ((3 * width // 4, 3 * height // 4), WHITE),
                           # The corners and the quadrants' edges: a base or a line length
                           # off by one pixel or one line moves them.
                           ((0, 0), RED), ((width - 1, height - 1), WHITE),
                           ((width // 2 - 1, 0), RED), ((width // 2, 0), GREEN),
                           ((0, height // 2 - 1), RED), ((0, height // 2), BLUE)]:
        rig.expect_equal(picture.at(x, y), colour, f"the screen at {x},{y}")


def listing(console):
    """The listing's lines as the console showed them."""
    lines = console.splitlines()
    try:
        first = lines.index(RAMFB_LISTING[0])
        last = lines.index(PROMPT, first)
    except ValueError:
        raise rig.CaseFailure("no mode listing on the console:\n" + console) from None
    return lines[first:last + 1]


def boot_with_picture(image, options):
    """Boots with options (and the probe's picture); returns the boot and the screendump."""
    append = " ".join([options, PATTERN]) if options else PATTERN
    cmd = firmware_boots.edk2_command(image, t.scratch, append, extra=RAMFB)
    with firmware_session.Session(cmd, t.scratch) as session:
        session.wait_for_probe("result")
        picture = session.screendump()
        session.quit()
    boot = session.boot
    firmware_boots.expect_firmware_kernel(boot, image, bootargs=append, entry_irq_enabled=True,
                                          framebuffer=True)
    return boot, picture


def describes(options, width, height, error=None):
    """The table and the screen show width x height; error: the one error line expected."""
    def case():
        image = rig.assemble(rig.probe(), t.scratch.file("image"))
        boot, picture = boot_with_picture(image, options)
        try:
            expect_table(boot.report, width, height)
            expect_picture(boot.report, picture, width, height)
            expected_lines = [BOOTING, ENTERING] + ([error] if error else []) + [FIRMWARE_TREE,
                                                                                EXITING]
            rig.expect_equal(boot.stub_lines, expected_lines, "the image's console lines")
        except rig.CaseFailure as e:
            raise rig.CaseFailure(f"{e}\n{boot.describe()}") from None
    return case


def listing_with_a_key_then_the_listed_number():
    image = rig.assemble(rig.probe(), t.scratch.file("image"))
    cmd = firmware_boots.edk2_command(image, t.scratch, "video=efifb:list", extra=RAMFB)
    with firmware_session.Session(cmd, t.scratch) as session:
        session.wait_for_console(PROMPT)
        session.type_text("x")
        typed = time.monotonic()
        went_on = session.wait_for_console(FIRMWARE_TREE)
        session.wait_for_probe("result")
    boot = session.boot
    firmware_boots.expect_firmware_kernel(boot, image, bootargs="video=efifb:list",
                                          framebuffer=True)
    shown = listing(boot.console)
    rig.expect_equal(shown, RAMFB_LISTING, "the listing, line by line")
    rig.expect(went_on - typed < WAIT_SECONDS - 2,
               f"the key ended the wait at once ({went_on - typed:.1f} s after it was typed)")
    rig.expect_equal(boot.stub_lines, [BOOTING, ENTERING, FIRMWARE_TREE, EXITING],
                     "the listing's lines carry no prefix")
    expect_table(boot.report, 800, 600)

    # The number that the listing gives for 1024x768 selects that mode.
    number = next(line.split()[1] for line in shown if line.endswith(" 1024x768-bgr"))
    boot, picture = boot_with_picture(image, f"video=efifb:mode={number}")
    expect_table(boot.report, 1024, 768)
    expect_picture(boot.report, picture, 1024, 768)


def listing_without_a_key_waits_ten_seconds():
    image = rig.assemble(rig.probe(), t.scratch.file("image"))
    options = "video=efifb:list quiet"
    cmd = firmware_boots.edk2_command(image, t.scratch, options, extra=RAMFB)
    with firmware_session.Session(cmd, t.scratch, timeout=firmware_boots.EFI_TIMEOUT) as session:
        prompted = session.wait_for_console(PROMPT)
        entered = session.wait_for_probe("entry")
    boot = session.boot
    firmware_boots.expect_firmware_kernel(boot, image, bootargs=options, framebuffer=True)
    rig.expect(entered - prompted >= WAIT_SECONDS - 1,
               f"the kernel came {entered - prompted:.1f} s after the prompt, not after the wait")
    rig.expect_equal(listing(boot.console), RAMFB_LISTING, "quiet hides none of the listing")
    rig.expect_equal(boot.stub_lines, [], "quiet hides the image's levelled lines")
    expect_table(boot.report, 800, 600)


t.run([
    ("EDK2 + ramfb, no option: the current 800x600 is described and in use",
     describes(None, 800, 600)),
    ("EDK2 + ramfb, video=efifb:1024x768: the mode changes to 1024x768",
     describes("video=efifb:1024x768", 1024, 768)),
    ("EDK2 + ramfb, video=efifb:auto: the largest mode, 1024x768",
     describes("video=efifb:auto", 1024, 768)),
    ("EDK2 + ramfb, video=efifb:1280x1024: no such mode, 800x600 stays",
     describes("video=efifb:1280x1024", 800, 600, NOT_FOUND)),
    ("EDK2 + ramfb, video=efifb:1024x768-rgb: ramfb has only bgr, 800x600 stays",
     describes("video=efifb:1024x768-rgb", 800, 600, NOT_FOUND)),
    ("EDK2 + ramfb, video=efifb:list: the listing, a key typed on the serial port, then the "
     "listed number of 1024x768 as mode=N", listing_with_a_key_then_the_listed_number),
    ("EDK2 + ramfb, video=efifb:list quiet, no key: the listing, then the 10-second wait",
     listing_without_a_key_waits_ten_seconds),
])
t.finish()
