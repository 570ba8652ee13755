# The NSIS installer of the Windows edition (make windows-installer).
