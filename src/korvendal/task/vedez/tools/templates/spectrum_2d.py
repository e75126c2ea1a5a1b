# Qubit spectroscopy against the drive frequency and the flux bias.
# Run by the workflow tool set through `vedez run`; the wrappers hand every
# variable below as key=value, and the injected values replace these defaults.
qubits = VAR(['Q0', 'Q1'])
drive_amp = VAR(0.05)
bias = VAR([-0.8, 0.8])
freq = VAR([3.6e9, 3.602e9])
duration = VAR(4e-05)
absolute = VAR(True)
from_idle = VAR(False)
signal = VAR('iq_avg')
__timeout__ = 604800
# The tool runs this one experiment: dependencies belong to the lab's own
# code directory, not to the tool set.
depends = []
calibrate = builtin('razud_templates.spectrum_2d.calibrate')
analyze = builtin('razud_templates.spectrum_2d.analyze')
