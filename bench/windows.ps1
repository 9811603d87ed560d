<#
The Windows build's sweep on Windows, beside what users run instead:

  bench/windows.ps1 -Exe PATH [-Rounds N] [-Projects N] [-Files N] [-Dir DIR] [-Keep]

Times targetsweep.exe (-Exe; the script builds nothing) beside `cmd /c rmdir /s /q` and
`Remove-Item -Recurse -Force` of the PowerShell that runs the script, each in a process of
its own and handed the targets by name (a batch file of rmdir lines; one Remove-Item of
them all): they find nothing, the sweep finds them. The sweep's one-thread form is the
same exe started on one processor: it deletes on as many threads as its process may use
processors, and a process starts with the processors its parent may use, so the script
narrows its own to one while it starts that run.

Each round sweeps identical fresh copies of one tree, one per run, in turns (the run that
goes first moves on by one from round to round). The tree is -Projects projects (50), each
with a manifest, a source file and a target of -Files files (2,000) in cargo's shape, made
by bench/windows_tree.py, the tree of bench/windows_wine.sh. Every run is checked
afterwards: its exit status 0, each target gone, each manifest and source file still there,
and for the sweep one line announced per project; a wrong result stops the script with
an error. The figure is the wall time from the start of the process to its end. The
calls per file, which the Wine bench counts from the Wine server's log, are not measured
here: Windows counts no file system requests without tools of its own.

The trees live below -Dir ($env:RUNNER_TEMP, else the temporary folder); -Keep leaves them
there. Needs Python 3 (python, py or python3) for the tree.
#>
param(
  [Parameter(Mandatory = $true)][string]$Exe,
  [ValidateRange(1, 1000)][int]$Rounds = 3,
  [ValidateRange(1, 999)][int]$Projects = 50,
  [ValidateRange(1, 1000000)][int]$Files = 2000,
  [string]$Dir = $(if ($env:RUNNER_TEMP) { $env:RUNNER_TEMP } else { [IO.Path]::GetTempPath() }),
  [switch]$Keep
)
Set-StrictMode -Version 3
$ErrorActionPreference = 'Stop'

# A program started below is given full paths: a process's working directory is not
# PowerShell's location.
$Exe = (Resolve-Path -LiteralPath $Exe).ProviderPath
$Dir = (Resolve-Path -LiteralPath $Dir).ProviderPath
$python = $null
foreach ($name in 'python', 'py', 'python3') {
  $python = Get-Command $name -CommandType Application -ErrorAction SilentlyContinue |
    Select-Object -First 1
  if ($python) { break }
}
if (-not $python) { throw 'needs Python 3 (python, py or python3) to make the tree' }
$shell = (Get-Process -Id $PID).Path

$work = Join-Path $Dir ('windows-bench.' + [guid]::NewGuid().ToString('N').Substring(0, 8))
$template = Join-Path $work 'template'
$tree = Join-Path $work 'tree'
$list = Join-Path $work 'targets.txt'
$batch = Join-Path $work 'rmdir.bat'

function Get-Target([string]$Root, [int]$N) { Join-Path $Root ('project{0:d3}\target' -f $N) }

# Runs a program to its end with its output captured; the streams are read while it runs,
# so that a full pipe cannot stall it. With -OneProcessor it starts on the first processor
# of this process's alone.
function Invoke-Run([string]$Program, [string]$Arguments, [switch]$OneProcessor) {
  $info = New-Object System.Diagnostics.ProcessStartInfo
  $info.FileName = $Program
  $info.Arguments = $Arguments
  $info.UseShellExecute = $false
  $info.RedirectStandardInput = $true
  $info.RedirectStandardOutput = $true
  $info.RedirectStandardError = $true
  $self = [Diagnostics.Process]::GetCurrentProcess()
  $saved = $self.ProcessorAffinity
  if ($OneProcessor) {
    $mask = [int64]$saved
    $self.ProcessorAffinity = [IntPtr]($mask -band -$mask)
  }
  $clock = [Diagnostics.Stopwatch]::StartNew()
  try {
    $process = [Diagnostics.Process]::Start($info)
  } finally {
    if ($OneProcessor) { $self.ProcessorAffinity = $saved }
  }
  $process.StandardInput.Close()
  $out = $process.StandardOutput.ReadToEndAsync()
  $err = $process.StandardError.ReadToEndAsync()
  $process.WaitForExit()
  $clock.Stop()
  [pscustomobject]@{
    Seconds = $clock.Elapsed.TotalSeconds
    Status = $process.ExitCode
    Out = $out.Result
    Err = $err.Result
  }
}

function Invoke-Bench([string]$Which) {
  switch ($Which) {
    'exe' { Invoke-Run $Exe "`"$tree`"" }
    'one-thread' { Invoke-Run $Exe "`"$tree`"" -OneProcessor }
    'rmdir' { Invoke-Run $env:ComSpec "/d /c `"$batch`"" }
    'remove-item' {
      Invoke-Run $shell ("-NoProfile -NonInteractive -Command `"Remove-Item -LiteralPath " +
        "(Get-Content -LiteralPath '$list') -Recurse -Force`"")
    }
  }
}

function Remove-Tree([string]$Path) {
  if (Test-Path -LiteralPath $Path) {
    & $env:ComSpec /d /c rmdir /s /q $Path
    if (Test-Path -LiteralPath $Path) { throw "could not remove $Path" }
  }
}

# Exit status 0, every target gone, everything else there, and for a sweep one
# announcement per project.
function Assert-Result([string]$Which, $Result) {
  $left = @(0..($Projects - 1) | Where-Object { Test-Path -LiteralPath (Get-Target $tree $_) }).Count
  $kept = @(Get-ChildItem -LiteralPath $tree -Recurse -File -Force).Count
  $announced = $Projects
  if ($Which -eq 'exe' -or $Which -eq 'one-thread') {
    $announced = @($Result.Out -split "`r?`n" | Where-Object { $_ -ne '' }).Count
  }
  if ($Result.Status -ne 0 -or $left -ne 0 -or $kept -ne 2 * $Projects -or $announced -ne $Projects) {
    throw ("wrong result of ${Which}: exit status $($Result.Status), $announced announced, " +
      "$left targets left, $kept files kept; its errors: $($Result.Err)")
  }
}

function Get-Median([double[]]$Values) {
  $sorted = @($Values | Sort-Object)
  $half = [int][math]::Floor($sorted.Count / 2)
  if ($sorted.Count % 2) { return $sorted[$half] }
  ($sorted[$half - 1] + $sorted[$half]) / 2
}

try {
  New-Item -ItemType Directory -Path $work | Out-Null
  & $python.Path (Join-Path $PSScriptRoot 'windows_tree.py') $template $Projects $Files
  if ($LASTEXITCODE -ne 0) { throw "windows_tree.py failed with exit status $LASTEXITCODE" }
  $targets = @(0..($Projects - 1) | ForEach-Object { Get-Target $tree $_ })
  Set-Content -LiteralPath $list -Value $targets
  Set-Content -LiteralPath $batch -Value (@('@echo off') + @($targets | ForEach-Object { "rmdir /s /q `"$_`"" }))

  $runs = @('exe', 'one-thread', 'rmdir', 'remove-item')
  $psName = "PowerShell $($PSVersionTable.PSVersion) ($(Split-Path -Leaf $shell))"

  Write-Host "== the sweep of $Projects projects of $Files files each on Windows $([Environment]::OSVersion.Version), below $Dir ($Rounds rounds)"
  Write-Host "exe: $Exe"
  Write-Host "one-thread: exe started on one processor"
  Write-Host "rmdir: cmd /c rmdir /s /q, each target named, in one batch file"
  Write-Host "remove-item: Remove-Item -Recurse -Force of $psName, the targets named"
  $times = @{}
  foreach ($which in $runs) { $times[$which] = New-Object System.Collections.Generic.List[double] }
  for ($round = 1; $round -le $Rounds; $round++) {
    $first = ($round - 1) % $runs.Count
    foreach ($i in 0..($runs.Count - 1)) {
      $which = $runs[($first + $i) % $runs.Count]
      Remove-Tree $tree
      # robocopy's exit status below 8 is success.
      & robocopy $template $tree /E /MT:8 /R:0 /W:0 /NFL /NDL /NJH /NJS /NP | Out-Null
      if ($LASTEXITCODE -ge 8) { throw "robocopy failed with exit status $LASTEXITCODE" }
      $result = Invoke-Bench $which
      Assert-Result $which $result
      $times[$which].Add($result.Seconds)
      Write-Host ('round {0} {1}: wall {2:0.00} s' -f $round, $which, $result.Seconds)
    }
  }

  $exeMedian = Get-Median $times['exe']
  Write-Host ''
  Write-Host '| run | wall (median, range) | wall / exe''s |'
  Write-Host '|---|---|---|'
  foreach ($which in $runs) {
    $values = $times[$which]
    $median = Get-Median $values
    $range = $values | Measure-Object -Minimum -Maximum
    $cells = $which, $median, $range.Minimum, $range.Maximum, ($median / $exeMedian)
    Write-Host ('| {0} | {1:0.00} s ({2:0.00}-{3:0.00}) | {4:0.000} |' -f $cells)
  }
  Write-Host ''
  Write-Host ('calls per file: not measured on Windows, which counts no file system requests ' +
    'without tools of its own (bench/windows_wine.sh --count counts them under Wine)')
}
finally {
  if ($Keep) { Write-Host "kept: $work" } else { Remove-Tree $work }
}
# What a native command left in $LASTEXITCODE (robocopy says 1 for files copied) is not
# this script's result.
exit 0
