// Writes the network's weight layout table to standard output in the form the training tools read.
//
//   ostrel2-weightlayout > tools/ostrel2tools/training/weight_layout.txt

#include "network/WeightLayout.h"

#include <iostream>

int main()
{
    std::cout << WeightLayout::describe();
    return 0;
}
