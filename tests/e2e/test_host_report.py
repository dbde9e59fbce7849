"""A Windows program of the tests that fails says why: what it printed before
the failure is kept, an unhandled exception is reported on stderr with its
code, address and module, and the text of a failed run carries its exit code
and Wine's err channel from a second run (here the loader's verdict on a host
whose nivora.dll is missing, which ends the program before it starts)."""

import os
import shutil

import bedlib


class HostReport(bedlib.BedTest):

    def test_unhandled_exception_while_searching(self):
        # The exit code is not looked at: mostly 5 (0xc0000005), it was once 0
        # under load, as for a Wine process that another one ends.
        _rc, out, err = bedlib.wine("e2e_host.exe", "fault", 0x1)
        self.assertEqual("search_start=0", out.splitlines()[0], "the line printed before the fault")
        self.assertRegex(err, r"(?m)^unhandled exception 0xc0000005 at 0x[0-9a-f]+ \(e2e_host\.exe\+0x[0-9a-f]+\), "
                              r"writing 0x0, thread 0x[0-9a-f]+$")

    def test_loader_failure(self):
        folder = os.path.join(self.tmp, "no-dll")
        os.makedirs(folder)
        program = shutil.copy(os.path.join(bedlib.BIN_DIR, "header_alone_c.exe"), folder)
        rc, out, err = bedlib.run_windows([bedlib.WINE, program], folder, 60)
        self.assertNotEqual(0, rc)
        self.assertEqual("", out)
        self.assertIn("[exit code %d; wineservers here: " % rc, err)
        self.assertRegex(err, r"err:module:import_dll Library nivora\.dll \(which is needed by .*header_alone_c\.exe"
                              r".*\) not found")


if __name__ == "__main__":
    bedlib.main()
