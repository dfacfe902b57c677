"""The integration rig: builds images around the probe kernel and boots them under QEMU.

Everything a test needs to know about QEMU, U-Boot, the boot-loader stand-in, the probe kernel's
reports and QEMU's gdb stub lives here once; the test scripts read like their scenarios. The
names of every module below are also the package's own (`rig.assemble`, `rig.VIRT`, ...).

- base: the source and build trees, the programs run, the image's constants, `Scratch`.
- boards: `Board` and the QEMU machines (`VERSATILEPB`, `VIRT`, `VIRT_HYP`).
- images: `assemble(kernel, path, ...)` runs image/assemble and returns an `Image` with the
  file's bytes and the symbols of IMAGE.elf (link address 0: a symbol's running address is the
  load address plus its value); the probe kernel, XZ streams and device trees to build from.
- boots: `boot_qemu_loader` (QEMU's own -kernel loader), `boot_standin` (the boot-loader
  stand-in places the image and enters it in a chosen mode), `boot_uboot` (U-Boot loads it),
  `qemu_args` and `run` for other commands. Each returns a `Report` with the probe kernel's and
  the stand-in's semihosting lines parsed.
- debugger: `gdb_trace` runs QEMU under gdb-multiarch with breakpoints and records the hits,
  the way a user's debugger would see them.
- scenarios: `Scenarios` runs a table of independent cases in parallel and prints one line per
  case and an "N passed, N failed" summary; QUORV_ROW=TEXT runs only the rows whose name
  contains TEXT.
- handoff: `expect_kernel`, the raw road's hand-off as the probe saw it, and the section map.
- firmware_boots: boots by the firmware road (EDK2, U-Boot's UEFI) and what they hand over;
  imported as `rig.firmware_boots`.
- edk2_shell: EDK2's shell running a startup.nsh, and `-kernel` boots that keep one variable
  store across runs (`rig.edk2_shell`).
- uboot_scripts: U-Boot boot scripts on the EFI disk, to start the image with load options
  (`rig.uboot_scripts`).
- secure_boot_store: enrolls Secure Boot keys into an EDK2 variable store offline
  (`rig.secure_boot_store`).
- firmware_session: a firmware-road boot that the test talks to while it runs (typing on the
  serial console, screendumps and quit over QMP); imported as `rig.firmware_session`.
- tpm: a software TPM (swtpm) beside QEMU, its PCRs read after the boot, and TCG event logs
  parsed and replayed; imported as `rig.tpm`.

Every QEMU run has a time limit and is killed (its whole process group) when it overruns.
"""
from .base import *  # noqa: F401,F403
from .boards import *  # noqa: F401,F403
from .images import *  # noqa: F401,F403
from .boots import *  # noqa: F401,F403
from .debugger import *  # noqa: F401,F403
from .scenarios import *  # noqa: F401,F403
from .handoff import *  # noqa: F401,F403
from . import firmware_boots  # noqa: F401
from . import edk2_shell, uboot_scripts  # noqa: F401
from . import firmware_session  # noqa: F401
from . import secure_boot_store  # noqa: F401
from . import tpm  # noqa: F401
