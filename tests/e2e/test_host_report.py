"""A Windows program of the tests that fails says why: what it printed before
the failure is kept, an unhandled exception is reported on stderr with its
code, address and module, and the text of a failed run carries its exit code
and Wine's err channel from a second run (here the loader's verdict on a host
whose nivora.dll is missing, which ends the program before it starts). And
no program fails where the kernel put the loader's heap."""

import os
import shutil
import subprocess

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

    def test_start_with_the_user_shared_data_page_mapped_first(self):
        # The kernel puts the heap of Wine's loader anywhere within 1 GiB above
        # it, now and then on the page Wine maps its user shared data to; the
        # start then failed with exit code 1 and nothing printed (about one
        # 64-bit start in 7000 here). Wine's preloader reserves the page before
        # anything else is mapped. A library preloaded into the loader that maps
        # the page first stands for the heap.
        with open(bedlib.WINE, "rb") as f:
            bits = {1: 32, 2: 64}[f.read(5)[4]]
        library = os.path.join(self.tmp, "take_usd_page.so")
        subprocess.run(["cc", "-m%d" % bits, "-shared", "-fPIC", "-nostdlib", "-fno-stack-protector", "-O2", "-o",
                        library, os.path.join(bedlib.SOURCE_DIR, "tests", "e2e", "native", "take_usd_page.c")],
                       check=True)
        rc, out, err = bedlib.run_windows([bedlib.WINE, os.path.join(bedlib.BIN_DIR, "header_alone_c.exe")],
                                          bedlib.BIN_DIR, 60, env={"LD_PRELOAD": library})
        self.assertIn("usd page: in use", err, "the preloaded library found the page reserved before it")
        self.assertEqual(0, rc, err)
        self.assertIn("sizeof(_DEVICE_INFO_W) = ", out)


if __name__ == "__main__":
    bedlib.main()
