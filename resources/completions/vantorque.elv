use str

set edit:completion:arg-completer[vantorque] = {|@words|
    var subs = [
@subs@
    ]
    var valued = [
@valued@
    ]
    var values = [
@values@
    ]
    var files = [
@files@
    ]
    var cands = [
@cands@
    ]
    var opts = [
@opts@
    ]
    var cmd = 'vantorque'
    var skip = $false
    for w $words[1..-1] {
        if $skip {
            set skip = $false
            continue
        }
        if (str:has-prefix $w '-') {
            if (and (has-key $valued $cmd) (has-value $valued[$cmd] $w)) {
                set skip = $true
            }
            continue
        }
        if (and (has-key $subs $cmd) (has-key $subs[$cmd] $w)) {
            set cmd = $subs[$cmd][$w]
        }
    }
    var cur = $words[-1]
    var prev = ''
    if (> (count $words) 2) {
        set prev = $words[-2]
    }
    if (has-key $values $cmd':'$prev) {
        for v $values[$cmd':'$prev] {
            if (str:has-prefix $v $cur) {
                edit:complex-candidate $v
            }
        }
    } elif (has-key $files $cmd':'$prev) {
        edit:complete-filename $cur
    } elif (str:has-prefix $cur '-') {
        for o $opts[$cmd] {
            if (str:has-prefix $o[0] $cur) {
                edit:complex-candidate $o[0] &display=$o[0]'  '$o[1]
            }
        }
    } else {
        for c $cands[$cmd] {
            if (str:has-prefix $c[0] $cur) {
                edit:complex-candidate $c[0] &display=$c[0]'  '$c[1]
            }
        }
        if (has-key $files $cmd':') {
            edit:complete-filename $cur
        }
    }
}
