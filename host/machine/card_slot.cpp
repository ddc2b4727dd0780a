// Pulling a card out of a running machine and putting it back: the board
// loses power and stops answering; the adapter above it is left to the
// driver and the wrapper, as a real removal leaves it.
#include "host/machine/machine.h"

namespace vornix::machine {

void Machine::pull_card(size_t i)
{
    board::Board& b = board(i);
    b.lose_power();
    b.faults().remove_card(true);
}

void Machine::insert_card(size_t i) { board(i).faults().remove_card(false); }

} // namespace vornix::machine
