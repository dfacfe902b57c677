"""EDK2's own shell and boots that keep one variable store across runs.

- `run_shell(scratch, variables, commands)`: boots EDK2 with the store file `variables` and a
  virtio FAT disk whose startup.nsh holds the commands, then "reset -s" (QEMU exits). Returns
  the firmware console's text. The shell waits 5 s before it runs startup.nsh.
- `boot_edk2_on_store(image, scratch, variables, append, extra)`: the `-kernel` boot of
  firmware_boots.boot_edk2, on that same store instead of a fresh copy.
- `fresh_store(scratch)`: a copy of the shipped, empty store.
"""
import shutil
import subprocess

from . import firmware_boots
from .boots import qemu_args, run
from .scenarios import expect

SHELL_TIMEOUT = 90


def fresh_store(scratch):
    variables = scratch.file("AAVMF32_VARS.fd")
    shutil.copyfile(firmware_boots.AAVMF_VARS, variables)
    return variables


def _firmware_drives(variables):
    return ["-drive", f"if=pflash,format=raw,unit=0,file={firmware_boots.AAVMF_CODE},readonly=on",
            "-drive", f"if=pflash,format=raw,unit=1,file={variables}",
            "-boot", "menu=on,splash-time=0"]


def _script_disk(scratch, commands):
    fat = scratch.file("startup.fat")
    subprocess.run(["mkfs.vfat", "-C", fat, "4096"], check=True, capture_output=True)
    script = scratch.file("startup.nsh")
    with open(script, "w", newline="") as f:
        f.write("".join(c + "\r\n" for c in list(commands) + ["reset -s"]))
    subprocess.run(["mcopy", "-i", fat, script, "::/startup.nsh"], check=True,
                   capture_output=True)
    return fat


def run_shell(scratch, variables, commands):
    serial = scratch.file("shell-serial.txt")
    cmd = qemu_args(firmware_boots.EDK2_BOARD,
                        extra=["-drive", f"file={_script_disk(scratch, commands)},format=raw,"
                               "if=virtio"])
    cmd = firmware_boots._with_serial(cmd, serial) + _firmware_drives(variables)
    report = run(cmd, scratch, SHELL_TIMEOUT)
    console = firmware_boots._console_text(serial)
    expect(not report.timed_out and report.exit_code == 0,
               "the shell ran its script and powered off:\n" + console[-3000:])
    return console


def boot_edk2_on_store(image, scratch, variables, append=None, extra=(),
                       timeout=firmware_boots.EFI_TIMEOUT):
    serial = scratch.file("serial.txt")
    cmd = qemu_args(firmware_boots.EDK2_BOARD, kernel=image.path, append=append, extra=extra)
    cmd = firmware_boots._with_serial(cmd, serial) + _firmware_drives(variables)
    report = run(cmd, scratch, timeout)
    return firmware_boots.FirmwareBoot(report, firmware_boots._console_text(serial))
